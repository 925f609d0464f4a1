#include "host/window/main_window.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "feed/feed_client.h"
#include "tests/support/feed_server.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_database.h"
#include "tests/support/test_env.h"

namespace tablebot::host {
namespace {

using namespace std::chrono_literals;

// Serves the GUI thread's events until `done` holds. The bound only keeps a broken run
// from hanging; nothing here depends on how fast anything happens.
template <typename Fn>
bool SpinUntil(Fn done, std::chrono::milliseconds bound = 30s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

Settings BaseSettings() {
  Settings s;
  // No server listens here: the database command fails unless a test gives a real one.
  s.database.socket = "/nonexistent/tablebot-window-test.sock";
  s.database.pool_size = 2;
  s.database.connect_timeout_seconds = 2;
  s.telegram.token = "1234567890:window-test-token-abcdefghijklmnopqrstu";
  s.telegram.group_chat_id = "-1001234567890";
  s.webhook.host_name = "bot.example.test";
  s.webhook.secret_token = "window-test-secret";
  s.webhook.listen_address = "127.0.0.1";
  s.webhook.port = 0;
  return s;
}

// Buttons by id, as the operator sees them.
std::map<int, bool> AllEnabled(bool poll = false) {
  return {{103, true}, {104, true}, {102, poll}, {105, true},
          {108, true}, {109, true}, {107, true}, {112, true}};
}

class WindowTest : public ::testing::Test {
 protected:
  void Open(Settings settings = BaseSettings()) {
    app_ = std::make_unique<App>(std::move(settings));
    window_ = std::make_unique<MainWindow>(*app_);
    ShowWithoutPainting();
  }
  // Shown as far as the window can tell (show event, visible), but never painted: Qt
  // splits large fills over its own thread pool, synchronised in ways ThreadSanitizer
  // cannot follow. docs/window.png (scripts/screenshot-window.sh) shows the paint.
  void ShowWithoutPainting() {
    window_->setUpdatesEnabled(false);
    window_->show();
  }
  void TearDown() override {
    window_.reset();
    app_.reset();
  }

  template <typename T = QWidget>
  T* Control(int id) {
    T* found = window_->findChild<T*>(QString::number(id));
    EXPECT_NE(found, nullptr) << "control " << id;
    return found;
  }
  QPushButton* Button(int id) { return Control<QPushButton>(id); }
  QString LogView() { return Control<QPlainTextEdit>(106)->toPlainText(); }

  std::map<int, bool> Enabled() {
    std::map<int, bool> out;
    for (int id : {103, 104, 102, 105, 108, 109, 107, 112}) out[id] = Button(id)->isEnabled();
    return out;
  }

  // Clicks and serves events until the command has ended and its outcome has reached
  // the buttons.
  void ClickAndWait(int id, Command command) {
    Button(id)->click();
    ASSERT_TRUE(SpinUntil([&] { return !window_->CommandPending(command); }));
  }

  std::unique_ptr<App> app_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(WindowTest, EveryControlHasItsIdCaptionKindAndPlace) {
  Open();
  struct Expected {
    int id;
    const char* kind;
    const char* caption;
    QRect rect;
  };
  const std::vector<Expected> expected = {
      {101, "QGroupBox", "", {10, 10, 2147, 833}},
      {103, "QPushButton", "连接数据库", {19, 25, 101, 64}},
      {104, "QPushButton", "启动websocket", {19, 115, 101, 64}},
      {102, "QPushButton", "监听通话", {19, 205, 101, 64}},
      {105, "QPushButton", "启动web服务器", {19, 295, 101, 64}},
      {108, "QPushButton", "停止web服务器", {19, 385, 101, 64}},
      {109, "QPushButton", "设置web钩子", {19, 475, 101, 64}},
      {116, "QPushButton", "钩子信息", {19, 541, 101, 26}},
      {107, "QPushButton", "删除web钩子", {19, 569, 101, 64}},
      {110, "QCheckBox", "显示赌场数据", {20, 647, 93, 20}},
      {111, "QCheckBox", "显示电报数据", {20, 687, 93, 20}},
      {114, "QCheckBox", "启用多线程", {20, 728, 93, 20}},
      {112, "QPushButton", "test", {19, 793, 72, 24}},
      {106, "QPlainTextEdit", "", {139, 17, 1992, 800}},
  };
  QWidget* surface = Control(101)->parentWidget();
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(surface->size(), QSize(2166, 867));
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.id);
    QWidget* w = Control(e.id);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->inherits(e.kind));
    EXPECT_EQ(w->property("controlId").toInt(), e.id);
    EXPECT_EQ(w->parentWidget(), surface);
    EXPECT_EQ(w->geometry(), e.rect);
    EXPECT_TRUE(w->isVisible());
    const QString caption = QString::fromUtf8(e.caption);
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      EXPECT_EQ(button->text(), caption);
    }
    if (auto* box = qobject_cast<QGroupBox*>(w)) {
      EXPECT_EQ(box->title(), caption);
    }
  }

  auto* log = Control<QPlainTextEdit>(106);
  EXPECT_TRUE(log->isReadOnly());
  EXPECT_TRUE(log->toPlainText().isEmpty());
  EXPECT_EQ(QFontInfo(log->font()).pointSize(), 10);
  const QString face = window_->LogFontFamily();
  EXPECT_TRUE(face == "黑体" || face == "SimHei" || face == "WenQuanYi Micro Hei")
      << face.toStdString();
}

TEST_F(WindowTest, CreatedAsMyMainWindowAndRetitledWhenFirstShown) {
  app_ = std::make_unique<App>(BaseSettings());
  window_ = std::make_unique<MainWindow>(*app_);
  EXPECT_EQ(window_->windowTitle(), QString("我的主窗口"));
  ShowWithoutPainting();
  EXPECT_EQ(window_->windowTitle(), QString("Ferrowind开发"));
}

TEST_F(WindowTest, InitialStatesMirrorTheCommandLayerAndSwitches) {
  Open();
  EXPECT_EQ(Enabled(), AllEnabled());
  EXPECT_FALSE(Control<QCheckBox>(110)->isChecked());
  EXPECT_FALSE(Control<QCheckBox>(111)->isChecked());
  EXPECT_TRUE(Control<QCheckBox>(114)->isChecked());

  // A state change made elsewhere (the game lifecycle on the feed thread) reaches the
  // button through the GUI thread.
  std::thread([&] { app_->commands().SetEnabled(Command::kFeed, false); }).join();
  ASSERT_TRUE(SpinUntil([&] { return !Button(104)->isEnabled(); }));
  std::thread([&] { app_->commands().SetEnabled(Command::kFeed, true); }).join();
  ASSERT_TRUE(SpinUntil([&] { return Button(104)->isEnabled(); }));
}

TEST_F(WindowTest, TestButtonChangesNothing) {
  Open();
  SpinUntil([] { return false; }, 50ms);  // let anything queued at start land first
  const auto before = Enabled();
  const auto lines = app_->log().Lines();
  const QString view = LogView();

  Button(112)->click();
  Button(112)->click();
  SpinUntil([] { return false; }, 50ms);

  EXPECT_EQ(Enabled(), before);
  EXPECT_FALSE(window_->CommandPending(Command::kTest));
  EXPECT_EQ(app_->log().Lines(), lines);
  EXPECT_EQ(LogView(), view);
}

TEST_F(WindowTest, DatabaseButtonDisabledOnceThePoolConnects) {
  Settings settings = BaseSettings();
  settings.database = testing::FreshDatabase("window");
  settings.database.pool_size = 2;
  Open(settings);

  Button(103)->click();
  EXPECT_FALSE(Button(103)->isEnabled());  // shown disabled while it runs
  ASSERT_TRUE(SpinUntil([&] { return !window_->CommandPending(Command::kDatabase); }));
  EXPECT_GT(app_->database().PoolCount(), 0);
  auto expected = AllEnabled();
  expected[103] = false;
  EXPECT_EQ(Enabled(), expected);

  // Disabled for good: the configuration cannot be loaded a second time.
  Button(103)->click();
  EXPECT_FALSE(window_->CommandPending(Command::kDatabase));
}

TEST_F(WindowTest, AuditButtonAndRepairLineReportIntoTheLog) {
  Settings settings = BaseSettings();
  settings.database = testing::FreshDatabase("window_audit");
  settings.database.pool_size = 2;
  Open(settings);
  Button(115)->click();  // before the database is connected: says so
  ClickAndWait(103, Command::kDatabase);
  Button(115)->click();
  ASSERT_TRUE(SpinUntil([&] { return LogView().contains("audit: holds"); }));
  EXPECT_TRUE(LogView().contains("audit: could not read the database"));

  // The repair words, typed as on the console: a done word clears the line, an unknown
  // one stays for correcting.
  auto* line = Control<QLineEdit>(117);
  line->setText("member add 7001 250 opening");
  Button(118)->click();
  ASSERT_TRUE(SpinUntil([&] { return LogView().contains("member add 7001 250: done (opening)"); }));
  EXPECT_TRUE(line->text().isEmpty());
  line->setText("member show 7001");
  emit line->returnPressed();
  ASSERT_TRUE(SpinUntil([&] { return LogView().contains("member 7001: balance 250.00"); }));
  line->setText("settel G1 1");
  Button(118)->click();
  ASSERT_TRUE(SpinUntil([&] { return LogView().contains("unknown repair command: settel G1 1"); }));
  EXPECT_EQ(line->text(), QString("settel G1 1"));
}

TEST_F(WindowTest, DatabaseButtonStaysEnabledWhenNoConnectionIsMade) {
  Open();  // the socket in BaseSettings does not exist
  ClickAndWait(103, Command::kDatabase);
  EXPECT_EQ(app_->database().PoolCount(), 0);
  EXPECT_EQ(Enabled(), AllEnabled());
}

TEST_F(WindowTest, ServerStartAndStopFollowTheStateTable) {
  const testing::TestCerts& certs = testing::SharedTestCerts();
  ASSERT_TRUE(certs.ok()) << certs.error;
  Settings settings = BaseSettings();
  settings.webhook.cert_file = certs.cert_file;
  settings.webhook.key_file = certs.key_file;
  Open(settings);

  // A stop with nothing running fails and leaves the stop button enabled.
  ClickAndWait(108, Command::kServerStop);
  EXPECT_EQ(Enabled(), AllEnabled());

  ClickAndWait(105, Command::kServerStart);
  ASSERT_TRUE(app_->server().Running());
  auto expected = AllEnabled();
  expected[105] = false;  // start
  expected[102] = false;  // polling (already off)
  EXPECT_EQ(Enabled(), expected);

  ClickAndWait(108, Command::kServerStop);
  EXPECT_FALSE(app_->server().Running());
  expected[108] = false;  // and start stays disabled
  EXPECT_EQ(Enabled(), expected);
}

TEST_F(WindowTest, SetWebhookRunsWithoutFreezingAndLogsOutputAsItArrives) {
  // Stands in for curl: prints one chunk, waits for the test's gate, prints another.
  const std::string dir = testing::MakeTempDir("window-curl");
  const std::string gate = dir + "/gate";
  const std::string program = dir + "/fake-curl";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\n"
              "echo first-chunk-from-curl\n"
              "i=0\n"
              "while [ ! -e '"
           << gate
           << "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
              "echo second-chunk-from-curl\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  struct OpenGate {
    std::string path;
    ~OpenGate() { std::ofstream(path).put('x'); }
  } open_gate_on_exit{gate};

  Settings settings = BaseSettings();
  settings.webhook.curl_program = program;
  app_ = std::make_unique<App>(std::move(settings));
  // A sink ahead of the window's that is slow on curl's last line: that line then reaches
  // the window well after the command has ended, as a busy log writer can make it.
  app_->log().AddSink([](const std::string& line) {
    if (line.find("second-chunk-from-curl") != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  window_ = std::make_unique<MainWindow>(*app_);
  ShowWithoutPainting();

  Button(109)->click();
  // The click returned while curl still runs; the window keeps serving events and shows
  // the first output before the command has ended.
  ASSERT_TRUE(SpinUntil([&] { return LogView().contains("first-chunk-from-curl"); }));
  EXPECT_TRUE(window_->CommandPending(Command::kWebhookSet));
  EXPECT_FALSE(Button(109)->isEnabled());
  EXPECT_FALSE(LogView().contains("second-chunk-from-curl"));
  // Other buttons stay as they were meanwhile.
  auto expected = AllEnabled();
  expected[109] = false;
  EXPECT_EQ(Enabled(), expected);

  std::ofstream(gate).put('x');
  ASSERT_TRUE(SpinUntil([&] { return !window_->CommandPending(Command::kWebhookSet); }));
  EXPECT_TRUE(LogView().contains("second-chunk-from-curl"));
  EXPECT_EQ(Enabled(), AllEnabled());
  // The token travels to curl on standard input, never into the log.
  EXPECT_FALSE(LogView().contains("window-test-token"));
}

TEST_F(WindowTest, CheckBoxesSetTheSwitchesOthersRead) {
  Open();
  base::RuntimeState& state = app_->state();
  struct Case {
    int id;
    Switch which;
    std::atomic<bool>* flag;
  };
  for (const Case& c : {Case{110, Switch::kShowFeedData, &state.switches.show_feed_data},
                        Case{111, Switch::kShowTelegramData, &state.switches.show_telegram_data},
                        Case{114, Switch::kHandoff, &state.switches.handoff}}) {
    SCOPED_TRACE(c.id);
    auto* box = Control<QCheckBox>(c.id);
    const bool start = box->isChecked();
    EXPECT_EQ(c.flag->load(), start);
    box->click();
    EXPECT_EQ(c.flag->load(), !start);
    EXPECT_EQ(app_->commands().SwitchOn(c.which), !start);
    box->click();
    EXPECT_EQ(c.flag->load(), start);
  }
}

TEST_F(WindowTest, FeedEventsReachTheLogViewAndTheFeedDataBoxDecidesMessageLines) {
  constexpr const char* kToken = "window-feed-token-5521";
  constexpr const char* kAccepted = R"({"action":"Login","msg":"登录成功","data":[]})";
  constexpr const char* kRefused = R"({"action":"Login","msg":"登录失败","data":[]})";
  testing::FeedServer server(testing::FeedServerOptions{.token = kToken});
  ASSERT_TRUE(server.listening());
  Settings settings = BaseSettings();
  settings.behaviour.feed_ping_seconds = 1;
  Open(settings);
  app_->state().config.Update([&](base::TableConfig& c) {
    c.feed_url = server.Url();
    c.feed_token = kToken;
  });
  ASSERT_FALSE(Control<QCheckBox>(110)->isChecked());
  ASSERT_FALSE(Control<QCheckBox>(111)->isChecked());

  ClickAndWait(104, Command::kFeed);
  ASSERT_TRUE(server.WaitForAccepted(1));
  ASSERT_TRUE(SpinUntil([&] { return LogView().contains("服务器连接成功"); }));
  EXPECT_TRUE(Button(104)->isEnabled());

  // Unchecked: the accepted Login is handled (it disables the feed button, from the feed
  // thread) but not shown.
  ASSERT_EQ(server.Send(kAccepted), 1);
  ASSERT_TRUE(SpinUntil([&] { return !Button(104)->isEnabled(); }));
  Control<QCheckBox>(110)->click();
  ASSERT_EQ(server.Send(kRefused), 1);
  ASSERT_TRUE(SpinUntil([&] { return Button(104)->isEnabled(); }));
  ASSERT_TRUE(SpinUntil([&] { return LogView().contains(QString("赌场数据:") + kRefused); }));
  EXPECT_FALSE(LogView().contains("登录成功"));

  // The feed's own keep-alive sends "PING" (its interval shortened for the test).
  ASSERT_TRUE(SpinUntil([&] { return !server.Received().empty(); }));
  EXPECT_EQ(server.Received().front(), "PING");

  // A drop after an accepted Login enables the feed button again, and the feed comes
  // back by itself.
  ASSERT_EQ(server.Send(kAccepted), 1);
  ASSERT_TRUE(SpinUntil([&] { return !Button(104)->isEnabled(); }));
  server.DropClients();
  ASSERT_TRUE(SpinUntil([&] { return LogView().contains("服务器连接断开"); }));
  ASSERT_TRUE(SpinUntil([&] { return Button(104)->isEnabled(); }));
  ASSERT_TRUE(server.WaitForAccepted(2));
}

TEST_F(WindowTest, ClosingTheWindowShutsTheServicesDown) {
  constexpr const char* kToken = "window-close-token-1187";
  testing::FeedServer server(testing::FeedServerOptions{.token = kToken});
  Open();
  app_->state().config.Update([&](base::TableConfig& c) {
    c.feed_url = server.Url();
    c.feed_token = kToken;
  });
  Button(104)->click();
  ASSERT_TRUE(server.WaitForAccepted(1));

  window_->close();
  EXPECT_TRUE(server.WaitForNoClient());
}

TEST_F(WindowTest, LinesFromManyThreadsArriveWholeAndTheEndStaysInView) {
  Open();
  auto* view = Control<QPlainTextEdit>(106);
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        app_->log().AppendLog("writer " + std::to_string(t) + " line " + std::to_string(i) +
                              " 庄闲和 end");
      }
    });
  }
  // The writers never wait for the GUI thread: they finish before it serves any event.
  for (auto& w : writers) w.join();
  ASSERT_TRUE(SpinUntil([&] { return view->blockCount() >= kThreads * kLines; }));

  std::map<std::string, int> seen;
  // Each line shows as the log stamped it: "<time> <LEVEL> <text>".
  for (const QString& line : view->toPlainText().split('\n')) {
    const QStringList parts = line.split(' ');
    if (parts.size() > 2 && parts[1] == "INFO") {
      seen[line.section(' ', 2).toStdString()]++;
    } else {
      seen[line.toStdString()]++;
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      const std::string line =
          "writer " + std::to_string(t) + " line " + std::to_string(i) + " 庄闲和 end";
      ASSERT_EQ(seen[line], 1) << line;
    }
  }
  EXPECT_EQ(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());

  // A chunk of command output with its own line ends shows as its lines, nothing more.
  app_->log().AppendLog("chunk line one\r\nchunk line two\n");
  ASSERT_TRUE(SpinUntil([&] { return view->toPlainText().contains("chunk line two"); }));
  EXPECT_TRUE(view->toPlainText().endsWith(" INFO chunk line one\nchunk line two"));
}

}  // namespace
}  // namespace tablebot::host
