#include "base/toml_prelexer.h"

#include <utility>

namespace tablebot::base {

namespace {

// The code point of the UTF-8 sequence at text[i] and the sequence's length; length 0 when
// the bytes there are not UTF-8 (overlong forms and surrogates included).
std::pair<char32_t, size_t> DecodeUtf8(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  const unsigned lead = byte(i);
  const size_t length = lead >= 0xF5   ? 0
                        : lead >= 0xF0 ? 4
                        : lead >= 0xE0 ? 3
                        : lead >= 0xC2 ? 2
                                       : 0;
  if (length == 0) return {0, 0};
  char32_t c = lead & (0x7Fu >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
  return {c, length};
}

void AppendEscape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const int digits = c > 0xFFFF ? 8 : 4;
  out += digits == 8 ? "\\U" : "\\u";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
}

}  // namespace

AsciiToml ToAsciiToml(std::string_view text) {
  enum class In { kPlain, kComment, kBasic, kLiteral, kMultiBasic, kMultiLiteral };
  auto at = [&](size_t k) { return k < text.size() ? text[k] : '\0'; };
  auto run_of = [&](size_t k, char q) {
    size_t n = 0;
    while (at(k + n) == q) ++n;
    return n;
  };
  AsciiToml r;
  std::string& out = r.text;
  out.reserve(text.size() + text.size() / 4);
  size_t line = 1;
  In in = In::kPlain;
  size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // the parser skips a byte-order mark
  while (i < text.size()) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      if (in == In::kComment) {
        out += '?';
        ++i;
        continue;
      }
      auto [code_point, length] = DecodeUtf8(text, i);
      if (in == In::kPlain || length == 0) {
        r.refused_line = line;
        return r;
      }
      AppendEscape(out, code_point);
      i += length;
      continue;
    }
    if (c == '\n') ++line;
    size_t step = 1;
    switch (in) {
      case In::kPlain:
        if (c == '#') {
          in = In::kComment;
        } else if (c == '"' || c == '\'') {
          const bool multi = run_of(i, c) >= 3;
          in = c == '"' ? (multi ? In::kMultiBasic : In::kBasic)
                        : (multi ? In::kMultiLiteral : In::kLiteral);
          out += multi ? "\"\"\"" : "\"";
          i += multi ? 3 : 1;
          continue;
        }
        out += c;
        break;
      case In::kComment:
        if (c == '\n') in = In::kPlain;
        out += c;
        break;
      case In::kBasic:
      case In::kMultiBasic:
        if (c == '\\' && static_cast<unsigned char>(at(i + 1)) >= 0x80) {
          r.refused_line = line;  // an escape letter is ASCII
          return r;
        }
        if (c == '\\' && at(i + 1) != '\n' && i + 1 < text.size()) {
          out += c;
          out += text[i + 1];
          i += 2;
          continue;
        }
        if (c == '"' && in == In::kMultiBasic) {
          step = run_of(i, '"');
          if (step >= 3) in = In::kPlain;
          out.append(step, '"');
          break;
        }
        if (in == In::kBasic && (c == '"' || c == '\n')) in = In::kPlain;
        out += c;
        break;
      case In::kLiteral:
      case In::kMultiLiteral:
        if (c == '\'' && in == In::kMultiLiteral) {
          // Up to two quotes before the closing three belong to the text; more is an error
          // that the parser reports in the basic form too.
          step = run_of(i, '\'');
          if (step < 3) {
            out.append(step, '\'');
          } else {
            in = In::kPlain;
            if (step <= 5) {
              out.append(step - 3, '\'').append("\"\"\"");
            } else {
              out.append(step, '"');
            }
          }
          break;
        }
        if (c == '\'' || (c == '\n' && in == In::kLiteral)) {
          in = In::kPlain;
          out += c == '\'' ? '"' : c;
          break;
        }
        if (c == '\\' || c == '"') out += '\\';
        out += c;
        break;
    }
    i += step;
  }
  return r;
}

}  // namespace tablebot::base
