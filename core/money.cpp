#include "core/money.h"

#include <cstdlib>

namespace tablebot::core {

std::optional<Money> Money::Parse(std::string_view text) {
  size_t at = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++at;
  int64_t value = 0;
  int digits = 0, decimals = -1;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '.' && decimals < 0) {
      decimals = 0;
      continue;
    }
    if (c < '0' || c > '9' || ++digits > 17 || decimals >= 2) return std::nullopt;
    value = value * 10 + (c - '0');
    if (decimals >= 0) ++decimals;
  }
  if (digits == 0) return std::nullopt;
  for (int d = decimals < 0 ? 0 : decimals; d < 2; ++d) value *= 10;
  return FromHundredths(negative ? -value : value);
}

std::string Money::ToDecimal() const {
  // Through the magnitude as unsigned, so the smallest int64 has a text too.
  const bool negative = hundredths_ < 0;
  const uint64_t magnitude =
      negative ? 0 - static_cast<uint64_t>(hundredths_) : static_cast<uint64_t>(hundredths_);
  std::string cents = std::to_string(magnitude % 100);
  if (cents.size() < 2) cents.insert(0, "0");
  return (negative ? "-" : "") + std::to_string(magnitude / 100) + "." + cents;
}

}  // namespace tablebot::core
