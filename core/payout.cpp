#include "core/payout.h"

#include <limits>

namespace tablebot::core {

namespace {

constexpr int kMaxDigits = 18;  // of the numerator, and of the denominator's power of ten

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int64_t PowerOfTen(int exponent) {
  int64_t power = 1;
  for (int i = 0; i < exponent; ++i) power *= 10;
  return power;
}

// The exponent after a mantissa ("E+20", "e-6"), or 0 when none follows; nullopt when it
// is too large to mean anything but an overflow.
std::optional<int> ReadExponent(std::string_view text, size_t at) {
  if (at >= text.size() || (text[at] != 'e' && text[at] != 'E')) return 0;
  size_t digits_at = at + 1;
  bool negative = false;
  if (digits_at < text.size() && (text[digits_at] == '+' || text[digits_at] == '-')) {
    negative = text[digits_at] == '-';
    ++digits_at;
  }
  // "1e" or "1e+" reads as 1, as the C library reads it.
  if (digits_at >= text.size() || !IsDigit(text[digits_at])) return 0;
  int exponent = 0;
  for (; digits_at < text.size() && IsDigit(text[digits_at]); ++digits_at) {
    exponent = exponent * 10 + (text[digits_at] - '0');
    if (exponent > 2 * kMaxDigits) return std::nullopt;
  }
  return negative ? -exponent : exponent;
}

}  // namespace

std::optional<Odds> Odds::Parse(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  int64_t numerator = 0;
  int digits = 0, decimals = 0;
  bool seen_digit = false, after_point = false;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '.' && !after_point) {
      after_point = true;
      continue;
    }
    if (!IsDigit(c)) break;
    seen_digit = true;
    if (numerator == 0 && c == '0' && !after_point) continue;  // leading zeros
    if (++digits > kMaxDigits) return std::nullopt;
    numerator = numerator * 10 + (c - '0');
    if (after_point) ++decimals;
  }
  if (!seen_digit) return Odds(0, 1);               // no number reads as 0, as it always has
  if (after_point && numerator == 0) decimals = 0;  // "0.00" is 0
  const std::optional<int> exponent = ReadExponent(text, at);
  if (!exponent) return std::nullopt;
  int scale = decimals - *exponent;  // odds = numerator / 10^scale
  for (; scale < 0; ++scale) {
    if (numerator > std::numeric_limits<int64_t>::max() / 10) return std::nullopt;
    numerator *= 10;
  }
  if (scale > kMaxDigits) return std::nullopt;
  return Odds(negative ? -numerator : numerator, PowerOfTen(scale));
}

std::optional<int32_t> Winnings(int32_t stake, Odds odds) {
  // At most 2^31 × 10^18 < 2^127: exact in 128 bits. Division truncates toward zero.
  const __int128 exact = static_cast<__int128>(stake) * odds.numerator() / odds.denominator();
  if (exact < std::numeric_limits<int32_t>::min() || exact > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(exact);
}

}  // namespace tablebot::core
