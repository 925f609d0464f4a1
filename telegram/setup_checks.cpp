#include "telegram/setup_checks.h"

#include <ctime>

#include "base/text_tools.h"
#include "platform/json.h"
#include "telegram/update_record.h"

namespace tablebot::telegram {
namespace {

const Json::Value* At(const Json::Value& root, std::string_view path) {
  return JsonPath(root, path);
}
std::string TextAt(const Json::Value& root, std::string_view path) {
  const Json::Value* v = At(root, path);
  return v ? JsonText(*v) : "";
}
int64_t IntAt(const Json::Value& root, std::string_view path) {
  const Json::Value* v = At(root, path);
  return v ? JsonInt64(*v) : 0;
}
bool BoolAt(const Json::Value& root, std::string_view path) {
  const Json::Value* v = At(root, path);
  return v != nullptr && JsonBool(*v);
}

std::string UtcTime(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(unix_seconds);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

std::string WithoutAt(const std::string& name) {
  return !name.empty() && name.front() == '@' ? name.substr(1) : name;
}

}  // namespace

BotIdentity ParseGetMe(std::string_view response) {
  BotIdentity me;
  const std::optional<Json::Value> root = platform::ParseJson(response);
  if (!root || !root->isObject()) return me;
  if (!BoolAt(*root, "//ok")) {
    me.error = TextAt(*root, "//description");
    return me;
  }
  me.id = IntAt(*root, "//result.id");
  me.username = TextAt(*root, "//result.username");
  me.can_read_all_group_messages = BoolAt(*root, "//result.can_read_all_group_messages");
  me.answered = me.id != 0;
  return me;
}

BotIdentity CheckBotIdentity(BotApi& bot, const base::TelegramSettings& settings,
                             base::OperatorLog& log) {
  const BotIdentity me = ParseGetMe(bot.GetMe());
  if (!me.answered) {
    log.AppendLog(base::LogLevel::kError,
                  "telegram: getMe failed (" +
                      (me.error.empty() ? std::string("no answer from the Bot API")
                                        : base::ForLogLine(me.error, 160)) +
                      "): check telegram.token and telegram.api_base_url");
    return me;
  }
  log.AppendLog("telegram: this is bot @" + me.username + " (id " + std::to_string(me.id) + ")");
  const std::string configured = WithoutAt(settings.bot_username);
  if (!configured.empty() && configured != me.username) {
    log.AppendLog(base::LogLevel::kWarn,
                  "warning: telegram.bot_username is \"" + base::ForLogLine(configured, 64) +
                      "\" but the token belongs to @" + me.username +
                      ": replies to the betting prompt will not be taken as bets. Fix: set "
                      "telegram.bot_username = \"" +
                      me.username + "\"");
  }
  if (me.can_read_all_group_messages) return me;

  // Privacy mode does not apply to the group's administrators.
  const std::optional<Json::Value> standing =
      platform::ParseJson(bot.GetChatMember(std::to_string(me.id)));
  const std::string status = standing ? TextAt(*standing, "//result.status") : "";
  if (status == "administrator" || status == "creator") {
    log.AppendLog(
        "telegram: privacy mode is on, but the bot is an administrator of the group "
        "and reads all of its messages");
    return me;
  }
  log.AppendLog(base::LogLevel::kWarn,
                "warning: bot @" + me.username +
                    " cannot read the group's messages (privacy mode is on): typed bets such as "
                    "庄100 will never arrive. Fix: in @BotFather send /setprivacy, choose @" +
                    me.username +
                    ", select Disable, then remove the bot from the group and add it again (or "
                    "make the bot an administrator of the group)");
  return me;
}

std::string WebhookInfoLine(std::string_view response) {
  const std::optional<Json::Value> root = platform::ParseJson(response);
  if (!root || !root->isObject()) return "webhook-info: no answer from the Bot API";
  if (!BoolAt(*root, "//ok")) {
    return "webhook-info: refused: " + base::ForLogLine(TextAt(*root, "//description"), 160);
  }
  const std::string url = TextAt(*root, "//result.url");
  std::string line = "webhook-info: ";
  line += url.empty() ? std::string("no webhook set (updates wait for getUpdates)")
                      : "url " + base::ForLogLine(url, 200);
  line += ", pending updates " + std::to_string(IntAt(*root, "//result.pending_update_count"));
  const int64_t error_date = IntAt(*root, "//result.last_error_date");
  const std::string error = TextAt(*root, "//result.last_error_message");
  if (error_date != 0 || !error.empty()) {
    line += ", last error " + (error_date != 0 ? UtcTime(error_date) + " " : std::string()) + "\"" +
            base::ForLogLine(error, 160) + "\"";
  } else {
    line += ", no error";
  }
  if (const Json::Value* allowed = At(*root, "//result.allowed_updates");
      allowed != nullptr && allowed->isArray()) {
    std::string list;
    for (const Json::Value& kind : *allowed) list += (list.empty() ? "" : ",") + JsonText(kind);
    line += ", allowed updates " + (list.empty() ? std::string("(all but a few)") : list);
  }
  if (const int64_t max = IntAt(*root, "//result.max_connections"); max > 0) {
    line += ", max connections " + std::to_string(max);
  }
  return line;
}

}  // namespace tablebot::telegram
