#include "util/size_text.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(SizeTextTest, NamesTheLargestUnitThatDividesExactly) {
  const struct {
    std::size_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {1000, "1000 bytes"},
      {1025, "1025 bytes"},
      {1024, "1 KiB"},
      {8 * 1024, "8 KiB"},
      {1536 * 1024, "1536 KiB"},  // 1.5 MiB is not rounded
      {1024 * 1024, "1 MiB"},
      {64 * 1024 * 1024, "64 MiB"},
      {std::size_t{4} * 1024 * 1024 * 1024, "4 GiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(size_text(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace nimbrel
