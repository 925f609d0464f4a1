// What a call that can fail hands back: its value, or an error that says what kind of
// failure it was and why, in words an operator can read. The caller learns the reason
// from the value itself; the log line a failure may also write is for the operator.
//
//   base::Outcome<ResultSet> rows = db.Query(lease, ...);
//   if (!rows) return rows.error();          // kind and reason travel on unchanged
//   for (; rows->HasRow(); rows->NextRow()) ...
//
//   base::Status done = catalogue.CloseGame(game);
//   if (!done) log.AppendLog(kError, "close: " + done.error().reason);
//
// Outcome<T> reads like std::optional<T> (operator bool, *, ->, has_value, value_or) and
// converts to one, so code written against optional keeps working; Status is the
// Outcome of a call that returns nothing. Plain values: copy and move freely, no threads.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tablebot::base {

enum class ErrorKind {
  kUnavailable,  // the other side could not be reached, or nothing came free in time
  kFailed,       // tried, and it failed on the way (a statement, a request, a step)
  kRefused,      // a rule said no before anything was tried (disabled, missing setting)
  kInvalid,      // the input cannot be acted on as given
  kFenced,       // this instance no longer holds the group's lease: nothing written
  kClosed,       // the connection closed before it opened
};

// "unavailable", "failed", ...: for log lines and test messages.
constexpr const char* KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kUnavailable:
      return "unavailable";
    case ErrorKind::kFailed:
      return "failed";
    case ErrorKind::kRefused:
      return "refused";
    case ErrorKind::kInvalid:
      return "invalid";
    case ErrorKind::kFenced:
      return "fenced";
    case ErrorKind::kClosed:
      return "closed";
  }
  return "failed";
}

struct Error {
  ErrorKind kind = ErrorKind::kFailed;
  std::string reason;  // English, one line, never a secret or a statement's values

  // The same kind with `context` in front of the reason ("booking rolled back: ...").
  Error Within(const std::string& context) const { return {kind, context + ": " + reason}; }
};

template <typename T>
class [[nodiscard]] Outcome {
 public:
  Outcome(const T& value) : state_(std::in_place_index<0>, value) {}
  Outcome(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  Outcome(Error error) : state_(std::in_place_index<1>, std::move(error)) {}
  template <typename U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Outcome>)
      Outcome(U&& value)
      : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  explicit operator bool() const { return state_.index() == 0; }
  bool has_value() const { return state_.index() == 0; }

  T& operator*() & { return std::get<0>(state_); }
  const T& operator*() const& { return std::get<0>(state_); }
  T&& operator*() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  // Only on a failed outcome.
  const Error& error() const { return std::get<1>(state_); }

  // For code that only needs to know whether there is a value.
  operator std::optional<T>() const& {
    return has_value() ? std::optional<T>(value()) : std::nullopt;
  }
  operator std::optional<T>() && {
    return has_value() ? std::optional<T>(std::move(value())) : std::nullopt;
  }

  friend bool operator==(const Outcome& outcome, const T& value) {
    return outcome.has_value() && outcome.value() == value;
  }

 private:
  std::variant<T, Error> state_;
};

// The outcome of a call that returns nothing but may fail.
template <>
class [[nodiscard]] Outcome<void> {
 public:
  Outcome() = default;
  Outcome(Error error) : error_(std::move(error)) {}

  explicit operator bool() const { return !error_.has_value(); }
  bool ok() const { return !error_.has_value(); }
  // Only on a failed outcome.
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Outcome<void>;

inline Status Ok() { return {}; }
inline Error Fail(ErrorKind kind, std::string reason) { return {kind, std::move(reason)}; }

}  // namespace tablebot::base
