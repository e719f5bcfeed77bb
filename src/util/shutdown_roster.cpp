#include "util/shutdown_roster.h"

#include <utility>

namespace nimbrel {

ShutdownRoster::Entry::~Entry() {
  if (roster_ != nullptr) roster_->places_.erase(place_);
}

void ShutdownRoster::Entry::set_stopper(Stopper stopper) {
  if (roster_ == nullptr) return;
  place_->stopper = std::move(stopper);
  if (roster_->stopping_ && !place_->asked && place_->stopper) {
    place_->asked = true;
    place_->stopper();
  }
}

ShutdownRoster::Entry ShutdownRoster::enrol() {
  return Entry(this, places_.insert(places_.end(), Entry::Place{}));
}

void ShutdownRoster::stop() {
  if (stopping_) return;
  stopping_ = true;
  for (auto& place : places_) {
    if (place.stopper && !place.asked) {
      place.asked = true;
      place.stopper();
    }
  }
}

}  // namespace nimbrel
