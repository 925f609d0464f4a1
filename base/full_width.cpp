#include "base/full_width.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tablebot::base {

namespace {

// One UTF-8 character at `at`: its code point and length, or length 0 when the bytes
// there are not a well-formed sequence.
struct Decoded {
  char32_t code = 0;
  size_t length = 0;
};

Decoded DecodeAt(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = 0;
  char32_t code = 0;
  if (lead < 0x80) return {lead, 1};
  if ((lead >> 5) == 0x6) {
    length = 2;
    code = lead & 0x1F;
  } else if ((lead >> 4) == 0xE) {
    length = 3;
    code = lead & 0x0F;
  } else if ((lead >> 3) == 0x1E) {
    length = 4;
    code = lead & 0x07;
  } else {
    return {};
  }
  if (at + length > text.size()) return {};
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) >> 6) != 0x2) return {};
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  return {code, length};
}

// The zero of every run of ten decimal digits (Unicode general category Nd) other than
// ASCII and the full-width forms, in code point order.
constexpr std::array<char32_t, 66> kOtherDigitZeros = {
    0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,  0x0C66,
    0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,  0x1810,
    0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,
    0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136,
    0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50,
    0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC,
    0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0};

bool IsOtherScriptDigit(char32_t code) {
  // The last zero at or below `code`; the code is a digit when it lies within ten of it.
  auto after = std::upper_bound(kOtherDigitZeros.begin(), kOtherDigitZeros.end(), code);
  return after != kOtherDigitZeros.begin() && code - *(after - 1) < 10;
}

}  // namespace

std::string FoldFullWidth(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t at = 0; at < utf8.size();) {
    const Decoded d = DecodeAt(utf8, at);
    if (d.length == 0) {
      out += utf8[at++];
      continue;
    }
    if (d.code >= 0xFF01 && d.code <= 0xFF5E) {
      out += static_cast<char>(d.code - 0xFF01 + 0x21);
    } else if (d.code == 0x3000) {
      out += ' ';
    } else {
      out.append(utf8.substr(at, d.length));
    }
    at += d.length;
  }
  return out;
}

bool HasOtherScriptDigit(std::string_view utf8) {
  for (size_t at = 0; at < utf8.size();) {
    const Decoded d = DecodeAt(utf8, at);
    if (d.length == 0) {
      ++at;
      continue;
    }
    if (IsOtherScriptDigit(d.code)) return true;
    at += d.length;
  }
  return false;
}

}  // namespace tablebot::base
