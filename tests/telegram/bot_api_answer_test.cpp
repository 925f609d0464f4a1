// Which kind of failure a Bot API answer is: what the error counters and the health
// check's 401 rule rest on.
#include "telegram/bot_api_answer.h"

#include <gtest/gtest.h>

namespace tablebot::telegram {
namespace {

using base::BotApiAnswer;

TEST(BotApiAnswerTest, KindOfEveryAnswer) {
  struct Case {
    const char* what;
    bool transferred;
    long status;
    const char* body;
    BotApiAnswer expected;
  };
  const Case cases[] = {
      {"no answer at all", false, 0, "", BotApiAnswer::kNetwork},
      {"accepted", true, 200, R"({"ok":true,"result":{"message_id":5}})", BotApiAnswer::kOk},
      {"accepted, spaced", true, 200, R"({ "ok" : true, "result" : true })", BotApiAnswer::kOk},
      {"flood control", true, 429,
       R"({"ok":false,"error_code":429,"parameters":{"retry_after":3}})",
       BotApiAnswer::kTooManyRequests},
      {"revoked token", true, 401, R"({"ok":false,"error_code":401})", BotApiAnswer::kUnauthorized},
      {"bot kicked", true, 403, R"({"ok":false,"error_code":403})", BotApiAnswer::kRefused},
      {"bad request", true, 400, R"({"ok":false,"error_code":400})", BotApiAnswer::kRefused},
      {"Telegram's trouble", true, 502, "<html>Bad Gateway</html>", BotApiAnswer::kServerError},
      // A status of 200 around an error, as some proxies and the Bot API's older forms do.
      {"error code in a 200", true, 200, R"({"ok":false,"error_code":401})",
       BotApiAnswer::kUnauthorized},
      {"no error code", true, 200, R"({"ok":false})", BotApiAnswer::kServerError},
      {"not JSON", true, 200, "hello", BotApiAnswer::kServerError},
      {"empty 200", true, 200, "", BotApiAnswer::kServerError},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyBotApiAnswer(c.transferred, c.status, c.body), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace tablebot::telegram
