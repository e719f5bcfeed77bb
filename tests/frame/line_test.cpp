#include "frame/line.h"

#include <gtest/gtest.h>

#include <vector>

namespace nimbrel::frame {
namespace {

TEST(LineTest, HoldsItsCapacityAndAReleasedPlaceMakesRoomForOne) {
  constexpr std::size_t kCapacity = 5;
  Line line(kCapacity);
  std::vector<Line::Place> places;
  for (std::size_t i = 0; i < kCapacity; ++i) {
    auto place = line.take_place();
    ASSERT_TRUE(place.has_value()) << "place " << i;
    places.push_back(std::move(*place));
  }
  EXPECT_FALSE(line.take_place().has_value());
  // A released place (also one moved over another) makes room for exactly one.
  places.erase(places.begin());
  auto again = line.take_place();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(line.take_place().has_value());
  places.back() = std::move(*again);
  EXPECT_EQ(line.places_taken(), kCapacity - 1);
  places.clear();
  EXPECT_EQ(line.places_taken(), 0U);
}

}  // namespace
}  // namespace nimbrel::frame
