// The ASCII form of a TOML text, for the settings loader.
//
// The TOML parser of Debian 12 (toml++ 3.3.0) reaches an "unreachable" branch, undefined
// behaviour, when it asks whether some non-ASCII characters (e.g. U+00A7, U+3001) are
// blanks; upstream issues 190 and 295. It asks in places that only a full parse tells
// apart (after a backslash in a multi-line string, across a malformed bare value), so it
// is given an ASCII text of the same meaning instead: a non-ASCII character in a string
// becomes its \u escape (a literal string becomes a basic one to allow that), in a comment
// '?'. TOML allows none elsewhere; there, or where a string is not UTF-8, the text is
// refused. Line breaks stay as they are, so the parser's line numbers hold for the file.
//
// A pure function: no state, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tablebot::base {

struct AsciiToml {
  std::string text;         // the ASCII form; meaningful when refused_line is 0
  size_t refused_line = 0;  // the 1-based line of the first character that cannot be kept
};

// The ASCII form of `text` (a byte-order mark at its start is dropped, as the parser would).
AsciiToml ToAsciiToml(std::string_view text);

}  // namespace tablebot::base
