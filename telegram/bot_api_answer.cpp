#include "telegram/bot_api_answer.h"

#include "platform/json.h"

namespace tablebot::telegram {
namespace {

base::BotApiAnswer ByCode(long code) {
  if (code == 429) return base::BotApiAnswer::kTooManyRequests;
  if (code == 401) return base::BotApiAnswer::kUnauthorized;
  if (code >= 400 && code < 500) return base::BotApiAnswer::kRefused;
  return base::BotApiAnswer::kServerError;
}

}  // namespace

base::BotApiAnswer ClassifyBotApiAnswer(bool transferred, long status, std::string_view body) {
  if (!transferred) return base::BotApiAnswer::kNetwork;
  if (status >= 400) return ByCode(status);
  // Nearly every answer is a success that starts this way; only the rest is parsed.
  if (body.starts_with("{\"ok\":true")) return base::BotApiAnswer::kOk;
  const std::optional<Json::Value> root = platform::ParseJson(body);
  if (!root || !root->isObject() || !(*root)["ok"].isBool()) {
    return base::BotApiAnswer::kServerError;  // no Bot API answer at all
  }
  if ((*root)["ok"].asBool()) return base::BotApiAnswer::kOk;
  const Json::Value& code = (*root)["error_code"];
  return ByCode(code.isIntegral() ? code.asInt() : 0);
}

}  // namespace tablebot::telegram
