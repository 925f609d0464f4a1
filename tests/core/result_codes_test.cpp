#include "core/result_codes.h"

#include <gtest/gtest.h>

#include <vector>

namespace tablebot::core {
namespace {

TEST(ResultCodes, SplitAtCommasExactlyAsSentAndContradictionsNamed) {
  struct Case {
    std::string result;
    std::vector<std::string> codes;
    std::string contradiction;  // "" when the codes can all be true
  };
  const std::vector<Case> cases = {
      {"1", {"1"}, ""},
      {"1,4,5,6", {"1", "4", "5", "6"}, ""},
      {"3,4", {"3", "4"}, ""},
      // Empty and unknown codes are kept as sent; they announce no side.
      {"", {""}, ""},
      {"2,", {"2", ""}, ""},
      {",,9", {"", "", "9"}, ""},
      {" 1", {" 1"}, ""},
      {"1,2", {"1", "2"}, "more than one of banker, player and tie"},
      {"2,3,4", {"2", "3", "4"}, "more than one of banker, player and tie"},
      {"1,1", {"1", "1"}, ""},  // one side said twice is still one side
      {"6", {"6"}, "lucky 6 without a banker win"},
      {"2,6", {"2", "6"}, "lucky 6 without a banker win"},
      {"1,6", {"1", "6"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(ResultCodes(c.result), c.codes);
    EXPECT_EQ(ContradictionIn(ResultCodes(c.result)), c.contradiction);
  }
}

}  // namespace
}  // namespace tablebot::core
