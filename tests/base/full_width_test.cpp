// Full-width forms read as ASCII, and digits of other scripts recognised as such.
#include "base/full_width.h"

#include <gtest/gtest.h>

namespace tablebot::base {
namespace {

TEST(FullWidth, FoldsTheFullWidthFormsAndTheIdeographicSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"庄１００", "庄100"},
      {"！～ＡＺａｚ０９", "!~AZaz09"},  // U+FF01 and U+FF5E, the ends of the range
      {"和\u3000100", "和 100"},
      {"｟｠￥", "｟｠￥"},  // just past the range, and other full-width signs
      {"١٠٠ abc 🔴", "١٠٠ abc 🔴"},
      {"\xEF\xBC", "\xEF\xBC"},  // a cut sequence stays as it is
      {"", ""},
  };
  for (const auto& [typed, folded] : cases) EXPECT_EQ(FoldFullWidth(typed), folded) << typed;
}

TEST(FullWidth, FindsDigitsOfOtherScripts) {
  const std::pair<std::string, bool> cases[] = {
      {"庄100", false},
      {"庄１００", false},
      {"庄١٠٠", true},
      {"庄۱۰۰", true},
      {"庄१००", true},
      {"庄๑๐๐", true},
      {"𝟏𝟎𝟎", true},
      {"٩", true},
      {"庄一百", false},
      {"\xD9", false},
      {"", false},
      // The code points around a run of ten: its nine is a digit, the one after it and
      // the one before its zero are not.
      {"\u0669", true},
      {"\u066A", false},
      {"\u096F", true},
      {"\u0970", false},
      {"\u065F", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(HasOtherScriptDigit(text), expected) << text;
}

}  // namespace
}  // namespace tablebot::base
