// `tablebot --whoami [--config PATH]`: which bot the token belongs to and which chats it
// has seen, so that telegram.group_chat_id is one command away.
//
// Asks getMe (the bot's id, username and privacy mode), then getWebhookInfo. Without a
// webhook the chats come from the updates Telegram still holds (getUpdates without an
// offset: nothing is confirmed, the bot still gets every update when it polls). With a
// webhook Telegram hands out no updates, and the webhook is left as it is: the output says
// where the webhook points and how to find the id from the running bot's log instead.
// Needs only the telegram settings; runs on the caller's thread and starts nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.h"
#include "telegram/bot_api.h"

namespace tablebot::host {

struct SeenChat {
  int64_t id = 0;
  std::string type;   // "private", "group", "supergroup", "channel"
  std::string title;  // the title, or a private chat's name
  std::string username;
};

// The chats of a getUpdates answer, each once, in the order first seen.
std::vector<SeenChat> SeenChats(std::string_view get_updates_response);

struct WhoamiReport {
  std::string text;  // the lines for standard output
  int status = 0;    // exit status: 0 listed, 1 Telegram did not answer, 2 the token refused
};

// getMe, getWebhookInfo and (without a webhook) getUpdates, as the report to print.
WhoamiReport Whoami(telegram::BotApi& bot, const base::TelegramSettings& settings);

// The command: settings, the report on standard output, a refusal on standard error.
int RunWhoamiCommand(const std::string& config_path);

}  // namespace tablebot::host
