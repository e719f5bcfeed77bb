#pragma once
// A value or a short description of why there is none. Expected failures travel
// as values; the callers map them to replies in one place.

#include <string>
#include <utility>
#include <variant>

namespace nimbrel {

struct Failure {
  std::string what;
};

template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Failure failure) : state_(std::move(failure)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok()
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !ok()
  const std::string& error() const { return std::get<1>(state_).what; }

 private:
  std::variant<T, Failure> state_;
};

}  // namespace nimbrel
