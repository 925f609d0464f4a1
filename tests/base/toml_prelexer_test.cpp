#include "base/toml_prelexer.h"

#include <gtest/gtest.h>

namespace tablebot::base {
namespace {

// The ASCII form must mean to the parser what the file means: every kind of string keeps
// its text (as escapes), quotes and backslashes keep their roles, comments stay comments.
TEST(TomlPrelexer, StringsBecomeEscapesAndCommentsLoseTheirNonAscii) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"byte-order mark dropped",
       "\xEF\xBB\xBF"
       "a = 1\n",
       "a = 1\n"},
      {"comment, one ? per byte", "# \xC3\xA9 \"\n", "# ?? \"\n"},
      {"basic string", "a = \"\xC3\xA9\"", "a = \"\\u00E9\""},
      {"beyond the basic plane", "a = \"\xF0\x9F\x8E\xB2\"", "a = \"\\U0001F3B2\""},
      {"escaped quote does not close", "a = \"x\\\"# \xC3\xA9\"", "a = \"x\\\"# \\u00E9\""},
      {"literal becomes basic", "a = 'C:\\\xE5\x9B\xBE\"'", "a = \"C:\\\\\\u56FE\\\"\""},
      {"multi-line basic", "a = \"\"\"\n\xE3\x80\x81\"\"\"\"", "a = \"\"\"\n\\u3001\"\"\"\""},
      {"line-ending backslash", "a = \"\"\"\\\n  \xC2\xA7\"\"\"", "a = \"\"\"\\\n  \\u00A7\"\"\""},
      {"multi-line literal, two quotes before the end", "a = '''x\xC2\xA7'''''",
       "a = \"\"\"x\\u00A7''\"\"\""},
      {"a quote in a comment opens nothing", "# 'x\n\"\xC3\xA9\" = 1", "# 'x\n\"\\u00E9\" = 1"},
  };
  for (const Case& c : cases) {
    const AsciiToml ascii = ToAsciiToml(c.in);
    EXPECT_EQ(ascii.refused_line, 0u) << c.name;
    EXPECT_EQ(ascii.text, c.out) << c.name;
  }
}

// Outside strings and comments TOML allows no non-ASCII text, and a string must be UTF-8:
// such a file is refused with the line to look at.
TEST(TomlPrelexer, RefusesNonAsciiOutsideStringsAndTextThatIsNotUtf8) {
  struct Case {
    const char* in;
    size_t line;
  };
  const Case cases[] = {
      {"a = 1\xE3\x80\x81", 1},
      {"[s]\n\n# ok\n\xC3\xA9 = 1\n", 4},
      {"a = 'x'\nb = 'y' \xC2\xA7\n", 2},       // after a closed literal string
      {"a = \"\\\xC3\xA9\"", 1},                // no escape letter
      {"a = \"\xC0\xAF\"", 1},                  // overlong
      {"a = \"\"\"\n\n\xED\xA0\x80\"\"\"", 3},  // a surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(ToAsciiToml(c.in).refused_line, c.line) << c.in;
}

}  // namespace
}  // namespace tablebot::base
