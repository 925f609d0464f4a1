#include "host/whoami_command.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/text_tools.h"
#include "host/command_setup.h"
#include "host/exit_status.h"
#include "platform/json.h"
#include "telegram/encoding.h"
#include "telegram/http_transport.h"
#include "telegram/setup_checks.h"
#include "telegram/update_record.h"

namespace tablebot::host {
namespace {

// The chat an update is about: most kinds carry it in their object's "chat", a button
// press in the pressed message's.
const Json::Value* ChatOf(const Json::Value& part) {
  if (!part.isObject()) return nullptr;
  if (const Json::Value* chat = telegram::JsonPath(part, "//chat"); chat && chat->isObject()) {
    return chat;
  }
  const Json::Value* chat = telegram::JsonPath(part, "//message.chat");
  return chat && chat->isObject() ? chat : nullptr;
}

SeenChat ToSeenChat(const Json::Value& chat) {
  SeenChat seen;
  seen.id = telegram::JsonInt64(chat["id"]);
  seen.type = telegram::JsonText(chat["type"]);
  seen.username = telegram::JsonText(chat["username"]);
  seen.title = telegram::JsonText(chat["title"]);
  if (seen.title.empty()) {
    seen.title = telegram::JsonText(chat["first_name"]);
    const std::string last = telegram::JsonText(chat["last_name"]);
    if (!last.empty()) seen.title += (seen.title.empty() ? "" : " ") + last;
  }
  return seen;
}

// A webhook address as it may be shown: without user, password, query or fragment, the
// places where an address can carry a secret.
std::string ShownUrl(std::string url) {
  url = url.substr(0, url.find_first_of("?#"));
  const size_t scheme = url.find("://");
  const size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t at = url.find('@', host);
  if (at != std::string::npos && at < url.find('/', host)) url.erase(host, at + 1 - host);
  return url;
}

bool IsGroup(const SeenChat& chat, const std::string& configured) {
  if (configured.empty()) return false;
  if (configured.front() == '@')
    return !chat.username.empty() && configured.substr(1) == chat.username;
  return configured == std::to_string(chat.id);
}

std::string ChatLine(const SeenChat& chat) {
  std::string line = "  " + std::to_string(chat.id) + "  " + chat.type;
  if (!chat.title.empty()) line += "  \"" + base::ForLogLine(chat.title, 80) + "\"";
  if (!chat.username.empty()) line += "  @" + chat.username;
  return line + "\n";
}

// The bot's own lines; false when getMe did not give them (the report then says why).
bool DescribeBot(telegram::BotApi& bot, WhoamiReport& report) {
  const telegram::BotIdentity me = telegram::ParseGetMe(bot.GetMe());
  if (!me.answered) {
    if (me.error.empty()) {
      report.text +=
          "getMe: no answer from the Bot API: check the network, "
          "telegram.api_base_url and telegram.ca_file, then try again\n";
      report.status = kExitRuntimeFailure;
    } else {
      report.text += "getMe refused (" + base::ForLogLine(me.error, 160) +
                     "): check telegram.token (a token from @BotFather, 1234567890:AA...)\n";
      report.status = kExitUsage;
    }
    return false;
  }
  report.text += "bot: @" + me.username + " (id " + std::to_string(me.id) + ")\n";
  report.text += me.can_read_all_group_messages
                     ? "privacy mode: off (the bot reads every group message)\n"
                     : "privacy mode: on (in a group the bot sees only commands and replies to "
                       "itself, unless it is an administrator; typed bets such as 庄100 never "
                       "arrive). Fix: in @BotFather send /setprivacy, choose @" +
                           me.username +
                           ", select Disable, then remove the bot from the group and add it "
                           "again\n";
  return true;
}

}  // namespace

std::vector<SeenChat> SeenChats(std::string_view get_updates_response) {
  std::vector<SeenChat> out;
  const std::optional<Json::Value> root = platform::ParseJson(get_updates_response);
  if (!root || !root->isObject()) return out;
  const Json::Value* result = telegram::JsonPath(*root, "//result");
  if (result == nullptr || !result->isArray()) return out;
  for (const Json::Value& update : *result) {
    if (!update.isObject()) continue;
    for (const std::string& kind : update.getMemberNames()) {
      const Json::Value* chat = ChatOf(update[kind]);
      if (chat == nullptr) continue;
      SeenChat seen = ToSeenChat(*chat);
      if (seen.id == 0) continue;
      if (std::none_of(out.begin(), out.end(), [&](const SeenChat& c) { return c.id == seen.id; }))
        out.push_back(std::move(seen));
    }
  }
  return out;
}

WhoamiReport Whoami(telegram::BotApi& bot, const base::TelegramSettings& settings) {
  WhoamiReport report;
  if (!DescribeBot(bot, report)) return report;
  const std::string configured = settings.group_chat_id;
  const std::string group = configured.empty() ? std::string("telegram.group_chat_id is not set")
                                               : "telegram.group_chat_id " + configured;

  const std::string info = bot.GetWebhookInfo();
  const std::optional<Json::Value> info_root = platform::ParseJson(info);
  if (!info_root || !telegram::ResponseOk(info)) {
    report.text += telegram::WebhookInfoLine(info) + "\n";
    report.status = kExitRuntimeFailure;
    return report;
  }
  const Json::Value* url = telegram::JsonPath(*info_root, "//result.url");
  const std::string webhook = url ? telegram::JsonText(*url) : "";
  if (!webhook.empty()) {
    // Telegram refuses getUpdates while a webhook is set, and deleting the webhook would
    // stop the running bot's intake: the chats are left to the bot's own log.
    report.text += "webhook: set to " + ShownUrl(webhook) +
                   ": Telegram posts the updates there and answers no getUpdates, so the "
                   "chats cannot be listed here (the webhook is left as it is). To find the "
                   "group's id: in the running bot's console type show-telegram on, post a "
                   "message in the group and read \"chat\":{\"id\":... in the logged update, "
                   "then show-telegram off\n";
    report.text += group + ": not checked (webhook set)\n";
    return report;
  }

  const std::string updates = bot.PeekUpdates();
  if (!telegram::ResponseOk(updates)) {
    const std::optional<Json::Value> root = platform::ParseJson(updates);
    const Json::Value* why = root ? telegram::JsonPath(*root, "//description") : nullptr;
    report.text += "getUpdates: " +
                   (why ? "refused (" + base::ForLogLine(telegram::JsonText(*why), 160) +
                              "); another program may be taking the updates (a running bot "
                              "polls them): its log names the chats"
                        : std::string("no answer from the Bot API")) +
                   "\n";
    report.status = kExitRuntimeFailure;
    return report;
  }
  const std::vector<SeenChat> chats = SeenChats(updates);
  if (chats.empty()) {
    report.text +=
        "chats seen: none in the pending updates (Telegram keeps them 24 hours): "
        "post a message in the group, then run tablebot --whoami again\n";
  } else {
    report.text +=
        "chats seen (from the pending updates; none confirmed, the bot still gets "
        "them):\n";
    for (const SeenChat& chat : chats) report.text += ChatLine(chat);
  }
  const auto found = std::find_if(chats.begin(), chats.end(),
                                  [&](const SeenChat& c) { return IsGroup(c, configured); });
  if (configured.empty()) {
    report.text += group + ": use the id of the group above (-100...)\n";
  } else if (found != chats.end()) {
    report.text +=
        group + ": seen (" + found->type + " \"" + base::ForLogLine(found->title, 80) + "\")\n";
  } else {
    report.text += group + ": not among the chats seen\n";
  }
  return report;
}

int RunWhoamiCommand(const std::string& config_path) {
  const std::optional<base::Settings> settings = LoadCommandSettings(config_path);
  if (!settings) return kExitUsage;
  const std::string missing = base::FirstMissing(*settings, {"telegram.token"});
  if (!missing.empty()) {
    std::fprintf(stderr, "tablebot: missing setting %s\n", missing.c_str());
    return kExitUsage;
  }
  telegram::CurlTransport transport(settings->telegram);
  telegram::BotApi bot(settings->telegram, transport);
  WhoamiReport report = Whoami(bot, settings->telegram);
  // Nothing above prints the token; this keeps it so if a description ever echoes it.
  for (const std::string& secret : base::SecretValues(*settings)) {
    for (size_t at = report.text.find(secret); at != std::string::npos;
         at = report.text.find(secret, at)) {
      report.text.replace(at, secret.size(), "***");
    }
  }
  std::fputs(report.text.c_str(), report.status == kExitOk ? stdout : stderr);
  return report.status;
}

}  // namespace tablebot::host
