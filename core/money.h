// Money as exact hundredths of the group's unit (yue and every ledger amount are
// DECIMAL(16,2)): parsed from and written as the decimal text the database speaks, added
// and compared without rounding. No floating point touches a balance.
//
// A plain value: copy freely, no threads, no I/O.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tablebot::core {

class Money {
 public:
  constexpr Money() = default;
  static constexpr Money FromHundredths(int64_t hundredths) { return Money(hundredths); }
  static constexpr Money FromUnits(int64_t units) { return Money(units * 100); }

  // "1000", "1000.5", "1000.00", "-5.5": at most two decimals and 17 digits in all;
  // nullopt for anything else (blanks, signs other than a leading '-', exponents).
  static std::optional<Money> Parse(std::string_view decimal);

  constexpr int64_t hundredths() const { return hundredths_; }
  // The whole units, rounded toward zero (what a member's confirmation states).
  constexpr int64_t units() const { return hundredths_ / 100; }

  // "1000.00", "-5.50": the form DECIMAL(16,2) columns take and give back.
  std::string ToDecimal() const;

  constexpr Money operator+(Money other) const { return Money(hundredths_ + other.hundredths_); }
  constexpr Money operator-(Money other) const { return Money(hundredths_ - other.hundredths_); }
  constexpr Money operator-() const { return Money(-hundredths_); }
  constexpr Money& operator+=(Money other) {
    hundredths_ += other.hundredths_;
    return *this;
  }
  constexpr Money& operator-=(Money other) {
    hundredths_ -= other.hundredths_;
    return *this;
  }
  constexpr auto operator<=>(const Money&) const = default;

 private:
  constexpr explicit Money(int64_t hundredths) : hundredths_(hundredths) {}
  int64_t hundredths_ = 0;
};

}  // namespace tablebot::core
