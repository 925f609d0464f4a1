#include "base/text_tools.h"

#include <gtest/gtest.h>

namespace tablebot::base {
namespace {

TEST(TextTools, ReplaceAllDoesNotRescanInsertedText) {
  EXPECT_EQ(ReplaceAll("aaaaaa-aaaaaa", "aaaaaa", "aaaaaaaaaaaa"), "aaaaaaaaaaaa-aaaaaaaaaaaa");
  EXPECT_EQ(ReplaceAll("name id", "id", "7"), "name 7");
  EXPECT_EQ(ReplaceAll("ZZZZZZ", "zzzzzz", "x"), "ZZZZZZ");
}

TEST(TextTools, ApplySideEmojiInTableOrder) {
  EXPECT_EQ(ApplySideEmoji("zzzzzz|xxxxxx|hhhhhh|zdzdzd|xdxdxd"),
            "%F0%9F%94%B4|%F0%9F%94%B5|%F0%9F%9F%A2|%E2%9D%A4%EF%B8%8F|%F0%9F%92%99");
}

TEST(TextTools, ParseIntPrefix) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {{"150.00", 150},
               {"  -42x", -42},
               {"", 0},
               {"abc", 0},
               {"+7", 7},
               {"00100", 100},
               {"99999999999", 2147483647},
               {"-99999999999", INT32_MIN}};
  for (const auto& c : cases) EXPECT_EQ(ParseIntPrefix(c.text), c.value) << c.text;
}

TEST(TextTools, DropUtf16Units) {
  EXPECT_EQ(DropUtf16Units("🔴庄100", 2), "庄100");  // one emoji = two units
  EXPECT_EQ(DropUtf16Units("庄100", 2), "00");
  EXPECT_EQ(DropUtf16Units("ab", 2), "");
  EXPECT_EQ(DropUtf16Units("a", 2), "");
}

}  // namespace
}  // namespace tablebot::base

namespace tablebot::base {
namespace {

TEST(TextTools, SplitCommaList) {
  EXPECT_EQ(SplitCommaList(" db, feed ,,server-start,"),
            (std::vector<std::string>{"db", "feed", "server-start"}));
  EXPECT_TRUE(SplitCommaList("").empty());
  EXPECT_EQ(SplitCommaList("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
}

}  // namespace
}  // namespace tablebot::base
