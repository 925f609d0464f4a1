#include "telegram/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace tablebot::telegram {
namespace {

TEST(UrlEncodeText, KeepsTokensDigitsAndUnreservedEncodesTheRest) {
  EXPECT_EQ(UrlEncodeText("zzzzzz100xdxdxd"), "zzzzzz100xdxdxd");
  EXPECT_EQ(UrlEncodeText("A-Z_a.z~09"), "A-Z_a.z~09");
  EXPECT_EQ(UrlEncodeText("请投注"), "%E8%AF%B7%E6%8A%95%E6%B3%A8");
  EXPECT_EQ(UrlEncodeText("a b&c=d+e%\r\n<strong>"), "a%20b%26c%3Dd%2Be%25%0D%0A%3Cstrong%3E");
  EXPECT_EQ(UrlEncodeText(std::string("\0\xff", 2)), "%00%FF");
  EXPECT_EQ(UrlEncodeText(""), "");
}

TEST(DecodeBody, CutsAtNulAndAtBytesThatCannotBeginASequence) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {std::string("{\"ok\":true}\0tail", 16), "{\"ok\":true}"},
      {"庄100 🔴", "庄100 🔴"},
      {"ab\x80"
       "cd",
       "ab"},  // a lone continuation byte
      {"ab\xff"
       "cd",
       "ab"},                // never a lead byte
      {"ab\xe5\xba", "ab"},  // sequence cut short by the end
      {"ab\xe5"
       "x"
       "\xba",
       "ab"},                                        // lead byte followed by a non-continuation
      {"a\xf8\x88\x80\x80\x80z", "a\xEF\xBF\xBDz"},  // five-byte form stepped over
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBody(c.bytes), c.text) << c.bytes;
}

TEST(ResponseOk, ReadsOkAsTheBotApiMeansIt) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"ok":true,"result":{}})", true},
      {R"({"ok":false,"error_code":429})", false},
      {R"({"ok":1})", true},
      {R"({"ok":-2})", true},
      {R"({"ok":0})", false},
      {R"({"ok":0.5})", true},
      {R"({"ok":"1"})", true},
      {R"({"ok":"-7"})", true},
      {R"({"ok":"0"})", false},
      {R"({"ok":"000"})", false},
      {R"({"ok":"true"})", false},
      {R"({"ok":"12abc"})", false},
      {R"({"ok":""})", false},
      {R"({"ok":null})", false},
      {R"({"ok":[true]})", false},
      {R"({"ok":{}})", false},
      {R"({"result":true})", false},
      {R"([{"ok":true}])", false},
      {R"({"ok":tru)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ResponseOk(c.json), c.ok) << c.json;
}

TEST(ResponseOk, DeeplyNestedAnswerIsFalseNotAThrow) {
  const std::string deep = R"({"ok":true,"result":)" + std::string(5000, '[');
  EXPECT_FALSE(ResponseOk(deep));
  EXPECT_EQ(RetryAfterSeconds(deep), 0);
}

TEST(RetryAfterSeconds, TakesParametersRetryAfter) {
  EXPECT_EQ(
      RetryAfterSeconds(
          R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 3","parameters":{"retry_after":3}})"),
      3);
  EXPECT_EQ(RetryAfterSeconds(R"({"ok":false,"error_code":400})"), 0);
  EXPECT_EQ(RetryAfterSeconds(R"({"ok":false,"parameters":{"retry_after":"3"}})"), 0);
  EXPECT_EQ(RetryAfterSeconds(R"({"ok":false,"parameters":{"retry_after":-5}})"), 0);
  EXPECT_EQ(RetryAfterSeconds("not json"), 0);
}

TEST(ReadSentMessageId, TakesResultMessageIdOrKeepsThePreviousOne) {
  struct Case {
    const char* json;
    int32_t id;
  };
  const Case cases[] = {
      {R"({"ok":true,"result":{"message_id":4321,"chat":{"id":1}}})", 4321},
      {R"({"ok":true,"result":{"message_id":"77x"}})", 77},
      {R"({"ok":true,"result":"{\"message_id\":5}"})", 5},  // a text result is read as JSON
      {R"({"ok":false,"error_code":400,"description":"Bad Request"})", 9},
      {R"({"ok":true,"result":true})", 9},
      {R"({"ok":true,"result":{"message_id":null}})", 9},
      {R"({"ok":true,"result":{"message_id":3000000000}})", 9},  // beyond int32
      {R"({"ok":true,"result":{"message_id":1.5}})", 9},
      {"not json", 9},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadSentMessageId(c.json, 9), c.id) << c.json;
}

}  // namespace
}  // namespace tablebot::telegram
