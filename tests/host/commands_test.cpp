// The command layer's enabling rules and outcomes, with actions that only record and answer.
#include "host/commands.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tablebot::host {
namespace {

struct Fixture {
  Settings settings;
  RuntimeState state;
  OperatorLog log;
  bool db_connects = true;
  bool server_starts = true;
  bool server_stops = true;
  std::vector<std::string> calls;
  std::vector<std::pair<Command, bool>> changes;

  Fixture() {
    settings.telegram.token = "123:abc";
    settings.telegram.group_chat_id = "-1001234567890";
    settings.webhook.host_name = "hook.example";
    settings.webhook.cert_file = "c.pem";
    settings.webhook.key_file = "k.pem";
    settings.webhook.secret_token = "secret-1234";
  }

  CommandActions Actions() {
    CommandActions a;
    a.load_configuration = [this]() -> base::Status {
      calls.push_back("db");
      if (!db_connects) return base::Fail(base::ErrorKind::kUnavailable, "no route to db.example");
      return base::Ok();
    };
    a.connect_feed = [this] { calls.push_back("feed"); };
    a.start_polling = [this] {
      calls.push_back("poll");
      return true;
    };
    a.start_webhook_server = [this]() -> base::Status {
      calls.push_back("server-start");
      if (!server_starts) return base::Fail(base::ErrorKind::kFailed, "port 8443 in use");
      return base::Ok();
    };
    a.stop_webhook_server = [this] {
      calls.push_back("server-stop");
      return server_stops;
    };
    a.set_webhook = [this] { calls.push_back("webhook-set"); };
    a.delete_webhook = [this] {
      calls.push_back("webhook-delete");
      return std::string("{\"ok\":true,\"result\":true}");
    };
    a.webhook_info = [this] {
      calls.push_back("webhook-info");
      return std::string("webhook-info: url https://hook.example/, pending updates 3");
    };
    return a;
  }
};

// The error's kind and reason, or "ok": one comparable value per outcome.
std::string Said(const base::Status& outcome) {
  if (outcome) return "ok";
  return std::string(base::KindName(outcome.error().kind)) + ": " + outcome.error().reason;
}

std::vector<bool> States(const CommandLayer& layer) {
  std::vector<bool> out;
  for (const CommandInfo& info : Commands()) out.push_back(layer.IsEnabled(info.command));
  return out;
}

// Order: db, feed, poll, server-start, server-stop, webhook-set, webhook-delete,
// webhook-info, test.
TEST(CommandLayer, EnablingRulesFollowTheStateTable) {
  Fixture f;
  CommandLayer layer(f.settings, f.state, f.log, f.Actions());
  layer.SetObserver([&](Command c, bool on) { f.changes.emplace_back(c, on); });
  EXPECT_EQ(States(layer),
            (std::vector<bool>{true, true, false, true, true, true, true, true, true}));

  // A failed connect leaves the database command enabled and says why; a good one
  // disables it.
  f.db_connects = false;
  EXPECT_EQ(Said(layer.Run(Command::kDatabase)), "unavailable: no route to db.example");
  EXPECT_TRUE(layer.IsEnabled(Command::kDatabase));
  f.db_connects = true;
  EXPECT_EQ(Said(layer.Run(Command::kDatabase)), "ok");
  EXPECT_FALSE(layer.IsEnabled(Command::kDatabase));
  EXPECT_EQ(Said(layer.Run(Command::kDatabase)), "refused: the command is disabled");
  // The operator reads the same refusal in the log.
  EXPECT_TRUE(f.log.Contains("db refused: the command is disabled"));

  // Polling is disabled from the start and nothing enables it.
  EXPECT_EQ(Said(layer.Run(Command::kPoll)), "refused: the command is disabled");

  // A failed start changes nothing; a good one disables start (and polling).
  f.server_starts = false;
  EXPECT_EQ(Said(layer.Run(Command::kServerStart)), "failed: port 8443 in use");
  EXPECT_TRUE(layer.IsEnabled(Command::kServerStart));
  f.server_starts = true;
  EXPECT_EQ(Said(layer.Run(Command::kServerStart)), "ok");
  EXPECT_FALSE(layer.IsEnabled(Command::kServerStart));

  // A failed stop keeps stop enabled; a good one disables it and never enables start.
  f.server_stops = false;
  EXPECT_EQ(Said(layer.Run(Command::kServerStop)), "failed: the webhook server did not stop");
  EXPECT_TRUE(layer.IsEnabled(Command::kServerStop));
  f.server_stops = true;
  EXPECT_EQ(Said(layer.Run(Command::kServerStop)), "ok");
  EXPECT_EQ(States(layer),
            (std::vector<bool>{false, true, false, false, false, true, true, true, true}));

  // "test" does nothing: no action, no log line, no state change.
  const size_t lines = f.log.Lines().size();
  const size_t calls = f.calls.size();
  const size_t changes = f.changes.size();
  EXPECT_TRUE(layer.Run(Command::kTest));
  EXPECT_EQ(f.log.Lines().size(), lines);
  EXPECT_EQ(f.calls.size(), calls);
  EXPECT_EQ(f.changes.size(), changes);

  EXPECT_TRUE(layer.Run(Command::kWebhookDelete));
  EXPECT_TRUE(f.log.Contains("{\"ok\":true,\"result\":true}"));
  EXPECT_TRUE(layer.Run(Command::kWebhookInfo));
  EXPECT_TRUE(f.log.Contains("webhook-info: url https://hook.example/, pending updates 3"));

  EXPECT_EQ(f.calls,
            (std::vector<std::string>{"db", "db", "server-start", "server-start", "server-stop",
                                      "server-stop", "webhook-delete", "webhook-info"}));
  // The observer saw exactly the net changes, in order.
  EXPECT_EQ(f.changes, (std::vector<std::pair<Command, bool>>{{Command::kDatabase, false},
                                                              {Command::kServerStart, false},
                                                              {Command::kServerStop, false}}));
}

TEST(CommandLayer, PollingDisablesEveryWebhookCommand) {
  Fixture f;
  CommandLayer layer(f.settings, f.state, f.log, f.Actions());
  layer.SetEnabled(Command::kPoll, true);  // only possible from code: no command enables it
  EXPECT_TRUE(layer.Run(Command::kPoll));
  EXPECT_EQ(States(layer),
            (std::vector<bool>{true, true, false, false, false, false, false, true, true}));
}

TEST(CommandLayer, MissingSettingRefusesWithOneLineNamingKeyAndVariable) {
  Fixture f;
  f.settings.webhook.key_file.clear();
  CommandLayer layer(f.settings, f.state, f.log, f.Actions());
  const size_t before = f.log.Lines().size();
  EXPECT_EQ(Said(layer.Run(Command::kServerStart)),
            "refused: missing setting webhook.key_file (TABLEBOT_WEBHOOK_KEY_FILE)");
  ASSERT_EQ(f.log.Lines().size(), before + 1);
  EXPECT_EQ(f.log.Lines().back(),
            "server-start refused: missing setting webhook.key_file (TABLEBOT_WEBHOOK_KEY_FILE)");
  EXPECT_TRUE(f.calls.empty());
  EXPECT_TRUE(layer.IsEnabled(Command::kServerStart));
  EXPECT_EQ(Said(layer.RunWord("launch")), "invalid: unknown command: launch");
}

TEST(CommandLayer, WebhookSetIsUnavailableWhileItRunsOnAnotherThread) {
  Fixture f;
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false;
  bool release = false;
  CommandActions actions = f.Actions();
  actions.set_webhook = [&] {
    std::unique_lock lock(mutex);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  CommandLayer layer(f.settings, f.state, f.log, actions);
  std::vector<std::pair<Command, bool>> changes;
  std::mutex changes_mutex;
  layer.SetObserver([&](Command c, bool on) {
    std::lock_guard lock(changes_mutex);
    changes.emplace_back(c, on);
  });

  std::thread worker([&] { EXPECT_TRUE(layer.Run(Command::kWebhookSet)); });
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return started; });
  }
  EXPECT_FALSE(layer.IsEnabled(Command::kWebhookSet));
  EXPECT_EQ(Said(layer.Run(Command::kWebhookSet)), "refused: it is still running");
  EXPECT_TRUE(layer.Run(Command::kFeed)) << "other commands stay available meanwhile";
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  worker.join();
  EXPECT_TRUE(layer.IsEnabled(Command::kWebhookSet));
  std::lock_guard lock(changes_mutex);
  EXPECT_EQ(changes, (std::vector<std::pair<Command, bool>>{{Command::kWebhookSet, false},
                                                            {Command::kWebhookSet, true}}));
}

TEST(CommandLayer, SwitchesWriteTheRuntimeState) {
  Fixture f;
  CommandLayer layer(f.settings, f.state, f.log, f.Actions());
  EXPECT_FALSE(layer.SwitchOn(Switch::kShowFeedData));
  EXPECT_FALSE(layer.SwitchOn(Switch::kShowTelegramData));
  EXPECT_TRUE(layer.SwitchOn(Switch::kHandoff));
  layer.SetSwitch(Switch::kHandoff, false);
  layer.SetSwitch(Switch::kShowTelegramData, true);
  EXPECT_FALSE(f.state.switches.handoff.load());
  EXPECT_TRUE(f.state.switches.show_telegram_data.load());
  EXPECT_EQ(SwitchFromWord("show-feed"), Switch::kShowFeedData);
  EXPECT_EQ(SwitchFromWord("feed"), std::nullopt);
}

}  // namespace
}  // namespace tablebot::host
