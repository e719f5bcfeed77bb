#pragma once
// A value or a short description of why there is none. Expected failures travel
// as values; the callers map them to replies in one place.

#include <string>
#include <utility>
#include <variant>

namespace nimbrel {

// What kind of failure it is, beside the text that says what happened. The
// kind decides what a kind can decide (a start-up mistake of the operator's
// exits 2, a terminal refused for its input closes with a policy error); an
// HTTP status is fixed by each endpoint's contract and is not derived from it.
enum class FailureKind {
  kBadInput,  // what a client or the operator gave is not acceptable
  kSystem,    // a call to the system failed (a spawn, a pipe, a socket)
};

struct Failure {
  Failure(std::string what, FailureKind how = FailureKind::kSystem)  // NOLINT: implicit by design
      : text(std::move(what)), kind(how) {}
  std::string text;
  FailureKind kind;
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
  // The failure's text and kind.
  const std::string& error() const { return failure().text; }
  FailureKind kind() const { return failure().kind; }

 private:
  std::variant<T, Failure> state_;
};

}  // namespace nimbrel
