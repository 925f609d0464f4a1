// Checks made when the Telegram side starts, and the operator's view of the webhook.
//
// A new bot has privacy mode on: in a group it then sees only commands and replies to
// itself, so typed bets never arrive and nothing else says why. getMe tells whether the
// bot can read every group message; an administrator of the group reads them anyway.
//
// Run on the operator's thread; each makes one or two Bot API requests and logs lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/operator_log.h"
#include "base/settings.h"
#include "telegram/bot_api.h"

namespace tablebot::telegram {

// The parts of getMe's answer the checks use.
struct BotIdentity {
  bool answered = false;  // "ok": true with a user in "result"
  int64_t id = 0;
  std::string username;
  bool can_read_all_group_messages = false;
  std::string error;  // Telegram's description when it refused
};
BotIdentity ParseGetMe(std::string_view response);

// getMe, then the bot's own standing in the group when privacy mode is on. Logs the bot's
// username, and a warning with the fix when the group's messages cannot all be read or
// telegram.bot_username names another bot.
BotIdentity CheckBotIdentity(BotApi& bot, const base::TelegramSettings& settings,
                             base::OperatorLog& log);

// getWebhookInfo's answer as one log line: address, pending updates, last error and
// when, allowed updates; or why there is none.
std::string WebhookInfoLine(std::string_view response);

}  // namespace tablebot::telegram
