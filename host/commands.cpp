#include "host/commands.h"

namespace tablebot::host {
namespace {

size_t Index(Command command) { return static_cast<size_t>(command); }

}  // namespace

const std::vector<CommandInfo>& Commands() {
  static const std::vector<CommandInfo> commands = {
      {Command::kDatabase, "db", "连接数据库", true, {"database.user", "database.name"}},
      {Command::kFeed, "feed", "启动websocket", true, {}},
      {Command::kPoll, "poll", "监听通话", false, {"telegram.token", "telegram.group_chat_id"}},
      {Command::kServerStart,
       "server-start",
       "启动web服务器",
       true,
       {"telegram.token", "telegram.group_chat_id", "webhook.cert_file", "webhook.key_file",
        "webhook.secret_token"}},
      {Command::kServerStop, "server-stop", "停止web服务器", true, {}},
      {Command::kWebhookSet,
       "webhook-set",
       "设置web钩子",
       true,
       {"telegram.token", "webhook.host_name", "webhook.secret_token"},
       true},
      {Command::kWebhookDelete,
       "webhook-delete",
       "删除web钩子",
       true,
       {"telegram.token", "webhook.host_name"}},
      {Command::kWebhookInfo, "webhook-info", "钩子信息", true, {"telegram.token"}},
      {Command::kTest, "test", "test", true, {}},
  };
  return commands;
}

const CommandInfo& InfoOf(Command command) {
  for (const CommandInfo& info : Commands()) {
    if (info.command == command) return info;
  }
  return Commands().back();
}

std::optional<Command> CommandFromWord(std::string_view word) {
  for (const CommandInfo& info : Commands()) {
    if (word == info.word) return info.command;
  }
  return std::nullopt;
}

std::optional<Switch> SwitchFromWord(std::string_view word) {
  if (word == "show-feed") return Switch::kShowFeedData;
  if (word == "show-telegram") return Switch::kShowTelegramData;
  if (word == "handoff") return Switch::kHandoff;
  return std::nullopt;
}

CommandLayer::CommandLayer(const Settings& settings, RuntimeState& state, OperatorLog& log,
                           CommandActions actions)
    : settings_(settings), state_(state), log_(log), actions_(std::move(actions)) {
  for (const CommandInfo& info : Commands()) enabled_[Index(info.command)] = info.enabled_at_start;
  published_ = Current();
}

CommandLayer::Snapshot CommandLayer::Current() const {
  Snapshot s;
  for (const CommandInfo& info : Commands()) {
    const size_t i = Index(info.command);
    s.enabled[i] = enabled_[i] && !(info.shows_busy && running_[i]);
  }
  return s;
}

void CommandLayer::Publish() {
  std::lock_guard publish(publish_mutex_);
  Snapshot now;
  {
    std::lock_guard lock(mutex_);
    now = Current();
  }
  for (size_t i = 0; i < kCommandCount; ++i) {
    if (now.enabled[i] == published_.enabled[i]) continue;
    published_.enabled[i] = now.enabled[i];
    if (observer_) observer_(static_cast<Command>(i), now.enabled[i]);
  }
}

void CommandLayer::SetObserver(Observer observer) {
  std::lock_guard publish(publish_mutex_);
  observer_ = std::move(observer);
}

bool CommandLayer::IsEnabled(Command command) const {
  std::lock_guard lock(mutex_);
  return Current().enabled[Index(command)];
}

void CommandLayer::SetEnabled(Command command, bool enabled) {
  {
    std::lock_guard lock(mutex_);
    enabled_[Index(command)] = enabled;
  }
  Publish();
}

base::Status CommandLayer::RunWord(std::string_view word) {
  if (auto command = CommandFromWord(word)) return Run(*command);
  const std::string why = "unknown command: " + std::string(word);
  log_.AppendLog(base::LogLevel::kWarn, why);
  return base::Fail(base::ErrorKind::kInvalid, why);
}

base::Status CommandLayer::Run(Command command) {
  const CommandInfo& info = InfoOf(command);
  const size_t i = Index(command);
  auto refuse = [&](const std::string& why) -> base::Status {
    log_.AppendLog(base::LogLevel::kWarn, std::string(info.word) + " refused: " + why);
    return base::Fail(base::ErrorKind::kRefused, why);
  };
  {
    std::lock_guard lock(mutex_);
    if (running_[i]) return refuse("it is still running");
    if (!enabled_[i]) return refuse("the command is disabled");
    const std::string missing = base::FirstMissing(settings_, info.required_settings);
    if (!missing.empty()) return refuse("missing setting " + missing);
    // "test" does nothing at all: no state change, no log line.
    if (command == Command::kTest) return base::Ok();
    running_[i] = true;
  }
  Publish();
  base::Status outcome = RunAction(command);
  {
    std::lock_guard lock(mutex_);
    running_[i] = false;
  }
  Publish();
  return outcome;
}

base::Status CommandLayer::RunAction(Command command) {
  const size_t i = Index(command);
  base::Status outcome;
  auto failed = [&](std::string why) { outcome = base::Fail(base::ErrorKind::kFailed, why); };

  // The action runs without the lock: it may block (curl, a database connect) and other
  // commands stay available meanwhile.
  auto disable = [&](std::initializer_list<Command> which) {
    for (Command c : which) enabled_[Index(c)] = false;
  };
  switch (command) {
    case Command::kDatabase: {
      if (actions_.load_configuration) {
        outcome = actions_.load_configuration();
      } else {
        failed("no database action");
      }
      std::lock_guard lock(mutex_);
      if (outcome) disable({Command::kDatabase});
      break;
    }
    case Command::kFeed:
      if (actions_.connect_feed) actions_.connect_feed();
      break;
    case Command::kPoll: {
      if (!actions_.start_polling || !actions_.start_polling()) failed("polling did not start");
      // Whatever the outcome, the two intake modes exclude each other from now on.
      std::lock_guard lock(mutex_);
      disable({Command::kPoll, Command::kServerStart, Command::kServerStop, Command::kWebhookDelete,
               Command::kWebhookSet});
      break;
    }
    case Command::kServerStart: {
      if (actions_.start_webhook_server) {
        outcome = actions_.start_webhook_server();
      } else {
        failed("no webhook server");
      }
      std::lock_guard lock(mutex_);
      if (outcome) disable({Command::kServerStart, Command::kPoll});
      break;
    }
    case Command::kServerStop: {
      const bool stopped = actions_.stop_webhook_server && actions_.stop_webhook_server();
      if (!stopped) failed("the webhook server did not stop");
      std::lock_guard lock(mutex_);
      // A stop never enables the start command again.
      enabled_[i] = !stopped;
      break;
    }
    case Command::kWebhookSet:
      if (actions_.set_webhook) actions_.set_webhook();
      break;
    case Command::kWebhookDelete:
      if (actions_.delete_webhook) {
        const std::string response = actions_.delete_webhook();
        if (response.empty()) {
          log_.AppendLog(base::LogLevel::kError, "webhook-delete: no answer from the Bot API");
          failed("no answer from the Bot API");
        } else {
          log_.AppendLog(response);
        }
      }
      break;
    case Command::kWebhookInfo:
      if (actions_.webhook_info) log_.AppendLog(actions_.webhook_info());
      break;
    case Command::kTest:
      break;
  }
  return outcome;
}

void CommandLayer::SetSwitch(Switch which, bool on) {
  switch (which) {
    case Switch::kShowFeedData:
      state_.switches.show_feed_data.store(on);
      break;
    case Switch::kShowTelegramData:
      state_.switches.show_telegram_data.store(on);
      break;
    case Switch::kHandoff:
      state_.switches.handoff.store(on);
      break;
  }
}

bool CommandLayer::SwitchOn(Switch which) const {
  switch (which) {
    case Switch::kShowFeedData:
      return state_.switches.show_feed_data.load();
    case Switch::kShowTelegramData:
      return state_.switches.show_telegram_data.load();
    case Switch::kHandoff:
      return state_.switches.handoff.load();
  }
  return false;
}

}  // namespace tablebot::host
