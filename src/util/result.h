#pragma once
// A value or a short description of why there is none. Expected failures travel
// as values; the callers map them to replies in one place.

#include <string>
#include <utility>
#include <variant>

namespace nimbrel {

// What kind of failure it is, beside the text that says what happened.
enum class Errc {
  kBadInput,  // what a client or the operator gave is not acceptable
  kSystem,    // a call to the system failed (a spawn, a pipe, a socket)
  kLimit,     // a bound on what the service holds was passed
};

struct Failure {
  Failure(std::string text, Errc kind = Errc::kSystem)  // NOLINT: implicit by design
      : what(std::move(text)), code(kind) {}
  std::string what;
  Errc code;
};

template <typename T>
class [[nodiscard]] Result {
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
  const Failure& failure() const { return std::get<1>(state_); }
  const std::string& error() const { return failure().what; }
  Errc code() const { return failure().code; }

 private:
  std::variant<T, Failure> state_;
};

}  // namespace nimbrel
