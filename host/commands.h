// The operator commands, their enabling rules and the three switches: one layer shared
// by the headless console and the window, so that the two front ends cannot drift apart.
//
// Enabling rules (a command refused while disabled writes one log line):
//   db             enabled at start; disabled once the pool has connected
//   feed           enabled; the game lifecycle disables it on an accepted Login and
//                  enables it on a refused one (SetEnabled)
//   poll           disabled at start and never enabled by any command
//   server-start   disabled by a successful start and by poll
//   server-stop    disabled by a successful stop, enabled by a failed one, disabled by poll
//   webhook-set,
//   webhook-delete disabled by poll
//   webhook-info   always enabled (the pending updates matter in either intake mode)
//   test           always enabled; does nothing
// No command runs twice at once. webhook-set (curl, seconds) also reads as disabled while
// it runs, so the window may run it from a worker thread with its button disabled.
//
// Threads: Run, IsEnabled and SetEnabled may be called from any thread. The actions run
// on the calling thread, without any lock held. The observer is called on the thread
// whose call changed a state, one call at a time; it must not call back into this layer
// (the window only queues the change for its own thread).
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/operator_log.h"
#include "base/outcome.h"
#include "base/runtime_state.h"
#include "base/settings.h"

namespace tablebot::host {

using base::OperatorLog;
using base::RuntimeState;
using base::Settings;

enum class Command {
  kDatabase,
  kFeed,
  kPoll,
  kServerStart,
  kServerStop,
  kWebhookSet,
  kWebhookDelete,
  kWebhookInfo,
  kTest,
};
inline constexpr size_t kCommandCount = 9;

struct CommandInfo {
  Command command;
  const char* word;     // the console's word, e.g. "server-start"
  const char* caption;  // the window's button caption, e.g. "启动web服务器"
  bool enabled_at_start;
  std::vector<std::string> required_settings;  // e.g. "webhook.cert_file"
  // Shown disabled while it runs: the command the window runs off its own thread
  // (curl). The others finish before the window's thread can look again.
  bool shows_busy = false;
};

// Every command, in the window's order.
const std::vector<CommandInfo>& Commands();
const CommandInfo& InfoOf(Command command);
std::optional<Command> CommandFromWord(std::string_view word);

enum class Switch { kShowFeedData, kShowTelegramData, kHandoff };
// "show-feed", "show-telegram", "handoff".
std::optional<Switch> SwitchFromWord(std::string_view word);

// What each command does; the host wires these to the services.
struct CommandActions {
  std::function<base::Status()> load_configuration;  // ok when the pool connected
  std::function<void()> connect_feed;
  std::function<bool()> start_polling;
  std::function<base::Status()> start_webhook_server;  // ok when listening
  std::function<bool()> stop_webhook_server;
  std::function<void()> set_webhook;            // blocks until curl ends; its output is logged
  std::function<std::string()> delete_webhook;  // the Bot API's response text
  std::function<std::string()> webhook_info;    // one log line (getWebhookInfo)
};

class CommandLayer {
 public:
  using Observer = std::function<void(Command, bool enabled)>;

  CommandLayer(const Settings& settings, RuntimeState& state, OperatorLog& log,
               CommandActions actions);

  // Runs the command unless it is disabled, already running or misses a setting (each
  // refusal writes one log line and is a kRefused error with the same reason). Ok when
  // the command did what it does: the pool connected, the server listening, the feed's
  // open started (its outcome arrives as feed events), a webhook answer received; an
  // action that failed gives its own error.
  base::Status Run(Command command);
  // A console word; an unknown word writes one log line and is a kInvalid error.
  base::Status RunWord(std::string_view word);

  // Enabled by the rules (and, for webhook-set, not running right now).
  bool IsEnabled(Command command) const;
  // For the game lifecycle (the feed command follows the feed's Login).
  void SetEnabled(Command command, bool enabled);

  // One observer, set before any command runs (the window's or the console's).
  void SetObserver(Observer observer);

  void SetSwitch(Switch which, bool on);
  bool SwitchOn(Switch which) const;

 private:
  struct Snapshot {
    std::array<bool, kCommandCount> enabled{};
  };
  Snapshot Current() const;  // requires mutex_
  void Publish();
  // The command's action, run without the lock; updates the enabling rules it changes.
  base::Status RunAction(Command command);

  const Settings& settings_;
  RuntimeState& state_;
  OperatorLog& log_;
  CommandActions actions_;

  mutable std::mutex mutex_;  // guards enabled_ and running_
  std::array<bool, kCommandCount> enabled_{};
  std::array<bool, kCommandCount> running_{};

  std::mutex publish_mutex_;  // one observer call at a time, in change order
  Observer observer_;
  Snapshot published_;
};

}  // namespace tablebot::host
