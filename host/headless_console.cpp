#include "host/headless_console.h"

#include "base/build_version.h"
#include "host/repair_commands.h"

#include "platform/qt_thread_call.h"
#include "platform/service_manager.h"
#include "platform/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>

namespace tablebot::host {
namespace {

// What the feed step waits for: the outcome of the first open after it armed the watch.
// Shared by the start sequence and the feed client's connection observer, which the client
// keeps for its lifetime (longer than the start sequence): written on the feed event
// thread under `mutex`; `resume` is set, cleared and called on the main thread only.
struct FeedWatch {
  std::mutex mutex;
  bool armed = false;                          // guarded by mutex: a feed step waits
  std::optional<feed::ConnectionEvent> first;  // guarded by mutex
  std::function<void()> resume;                // main thread
};

// Runs the --run words in order on the main thread and judges the ones that start
// something (see the header) by their outcomes: the command's own, and for the feed the
// first connection event. Owned by RunHeadless for the event loop's run.
class StartSequence {
 public:
  StartSequence(App& app, HeadlessConsole& console, QObject& context,
                std::vector<std::string> words)
      : app_(app),
        console_(console),
        context_(context),
        words_(std::move(words)),
        retry_seconds_(app.settings().behaviour.start_retry_seconds),
        watch_(std::make_shared<FeedWatch>()) {
    app_.feed().AddConnectionObserver(
        [watch = watch_, context = &context_](const feed::ConnectionEvent& event) {
          {
            std::lock_guard lock(watch->mutex);
            if (!watch->armed || watch->first) return;
            watch->first = event;
          }
          // The main thread looks at it; the start sequence may have ended by then.
          platform::PostToThread(context, [watch] {
            if (watch->resume) watch->resume();
          });
        });
  }
  ~StartSequence() { watch_->resume = nullptr; }

  // `end(status, why)` when the program must end (quit, a failed step, the lease refused,
  // a schema this program cannot use); `why` is the line that says so, "" for quit.
  // `ready()` once every word has run.
  void Start(std::function<void(int, std::string)> end, std::function<void()> ready) {
    end_ = std::move(end);
    ready_ = std::move(ready);
    QTimer::singleShot(0, &context_, [this] { RunNext(); });
  }
  void Cancel() { cancelled_ = true; }

 private:
  void RunNext() {
    while (!cancelled_ && next_ < words_.size()) {
      const std::string& line = words_[next_];
      const std::optional<Command> command = CommandFromWord(line);
      if (!command) {
        if (!console_.Execute(line)) return end_(0, "");  // quit
        ++next_;
        continue;
      }
      if (*command == Command::kFeed) {
        std::lock_guard lock(watch_->mutex);
        watch_->armed = true;
        watch_->first.reset();
      }
      const base::Status outcome = app_.commands().Run(*command);
      if (app_.StandbyWaiting()) return WaitAsStandby();
      // A service manager should see a failure, and not start again what cannot succeed.
      if (app_.LeaseRefused()) {
        return end_(kExitAnotherInstance, "start: " + line + " failed: " + Reason(outcome) +
                                              " (one instance per group); exiting with status " +
                                              std::to_string(kExitAnotherInstance));
      }
      if (app_.SchemaBehind()) {
        return end_(kSchemaExitStatus,
                    "start: " + line + " failed: the database schema is not this program's " +
                        "version (run tablebot --migrate); exiting with status " +
                        std::to_string(kSchemaExitStatus));
      }
      if (!outcome) return Failed(outcome.error());
      if (*command == Command::kFeed) return WaitForFeed();
      ++next_;
    }
    if (!cancelled_) ready_();
  }

  static std::string Reason(const base::Status& outcome) {
    return outcome ? std::string("no reason given") : outcome.error().reason;
  }

  // A standby asks for the lease again every second; the words after the database's wait.
  // To a service manager it has started (as a standby), so its start time-out does not
  // end it.
  void WaitAsStandby() {
    if (!standby_announced_) {
      standby_announced_ = true;
      platform::NotifyReady("standby: waiting for the group's lease");
    }
    QTimer::singleShot(kStandbyPollMs, &context_, [this] { RunNext(); });
  }

  // The feed's first connection event arrives on its own thread and is posted here.
  void WaitForFeed() {
    watch_->resume = nullptr;
    if (cancelled_) return;
    std::optional<feed::ConnectionEvent> first;
    {
      std::lock_guard lock(watch_->mutex);
      first = watch_->first;
      if (first) watch_->armed = false;
    }
    if (!first) {
      watch_->resume = [this] { WaitForFeed(); };
      return;
    }
    if (!first->open) {
      return Failed({base::ErrorKind::kClosed,
                     first->asked ? "the feed connection was closed before it opened"
                                  : "the first connection to the feed closed before it opened (" +
                                        first->address + ")"});
    }
    ++next_;
    RunNext();
  }

  void Failed(const base::Error& error) {
    const std::string& word = words_[next_];
    const std::string& reason = error.reason;
    // A missing setting stays missing: neither a retry nor a restart can help.
    if (ExitStatusOf(error) == kExitUsage) {
      return end_(kExitUsage, "start: " + word + " failed: " + reason +
                                  "; exiting with status 2 (fix the settings, then start again)");
    }
    if (retry_seconds_ > 0) {
      app_.log().AppendLog(base::LogLevel::kWarn, "start: " + word + " failed (" + reason +
                                                      "); trying again in " +
                                                      std::to_string(retry_seconds_) + " s");
      platform::NotifyStatus("waiting for " + word + ": " + reason);
      // The service manager's start time-out would otherwise end a patient start.
      platform::NotifyExtendTimeout(std::chrono::seconds(retry_seconds_ + 120));
      QTimer::singleShot(retry_seconds_ * 1000, &context_, [this] { RunNext(); });
      return;
    }
    end_(kExitRuntimeFailure,
         "start: " + word + " failed: " + reason +
             "; exiting with status 1 (behaviour.start_retry_seconds keeps trying instead)");
  }

  App& app_;
  HeadlessConsole& console_;
  QObject& context_;
  const std::vector<std::string> words_;
  const int retry_seconds_;
  std::shared_ptr<FeedWatch> watch_;
  std::function<void(int, std::string)> end_;
  std::function<void()> ready_;
  size_t next_ = 0;
  bool cancelled_ = false;
  bool standby_announced_ = false;
  static constexpr int kStandbyPollMs = 1000;
};

}  // namespace

std::string FirstUnknownWord(const std::vector<std::string>& lines) {
  static const std::vector<std::string> kOther = {"quit",   "audit",  "settle",
                                                  "refund", "status", "member"};
  for (const std::string& line : lines) {
    const std::vector<std::string> words = SplitWords(line);
    if (words.empty()) continue;
    const std::string& first = words[0];
    if (CommandFromWord(first) || SwitchFromWord(first) ||
        std::find(kOther.begin(), kOther.end(), first) != kOther.end()) {
      continue;
    }
    return line;
  }
  return "";
}

std::string FormatJournalLine(const std::string& stamped_line) {
  // syslog priorities: 3 error, 4 warning, 6 informational.
  const char* priority = "<6>";
  switch (base::LevelOfStamped(stamped_line)) {
    case base::LogLevel::kError:
      priority = "<3>";
      break;
    case base::LogLevel::kWarn:
      priority = "<4>";
      break;
    case base::LogLevel::kInfo:
      break;
  }
  return priority + FormatConsoleLine(stamped_line);
}

bool StdoutIsJournal() {
  // systemd sets JOURNAL_STREAM to "device:inode" of the stream it connected; a program
  // started from that one with its output redirected must not get the prefixes.
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  return st.st_dev == device && st.st_ino == inode;
}

std::string FormatConsoleLine(const std::string& line) {
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::string out;
  out.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += " | ";
    } else {
      out += text[i];
    }
  }
  out += '\n';
  return out;
}

HeadlessConsole::HeadlessConsole(App& app) : app_(app) {}

HeadlessConsole::~HeadlessConsole() { StopReading(); }

bool HeadlessConsole::Execute(const std::string& line) {
  const std::vector<std::string> words = SplitWords(line);
  if (words.empty()) return true;
  if (words.size() == 1 && words[0] == "quit") return false;
  if (RunRepairWords(app_, words)) return true;
  if (auto which = SwitchFromWord(words[0])) {
    if (words.size() == 2 && (words[1] == "on" || words[1] == "off")) {
      app_.commands().SetSwitch(*which, words[1] == "on");
      app_.log().AppendLog(words[0] + " " + words[1]);
    } else {
      app_.log().AppendLog(base::LogLevel::kWarn, "usage: " + words[0] + " on|off");
    }
    return true;
  }
  if (words.size() == 1 && CommandFromWord(words[0])) {
    // The command layer logs its refusals and each action its own failure: the console
    // shows the log, so the status adds nothing here.
    static_cast<void>(app_.commands().RunWord(words[0]));
    return true;
  }
  app_.log().AppendLog(base::LogLevel::kWarn, "unknown command: " + line);
  return true;
}

void HeadlessConsole::StartReading(int wake_fd) {
  if (reader_.joinable()) return;
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    app_.log().AppendLog(base::LogLevel::kError, "console: cannot read standard input (no pipe)");
    return;
  }
  reader_ = std::thread([this, wake_fd] {
    auto queue = [&](std::string line) {
      {
        std::lock_guard lock(lines_mutex_);
        lines_.push_back(std::move(line));
      }
      const char byte = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd, &byte, 1);
    };
    std::string buffer;
    char chunk[4096];
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;        // StopReading
      if (fds[0].revents & POLLNVAL) return;  // no standard input at all
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {  // end of input: the program goes on until quit or a signal
        if (!buffer.empty()) queue(buffer);
        return;
      }
      buffer.append(chunk, static_cast<size_t>(n));
      for (size_t nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
        std::string one = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (!one.empty() && one.back() == '\r') one.pop_back();
        queue(std::move(one));
      }
    }
  });
}

std::vector<std::string> HeadlessConsole::TakeLines() {
  std::lock_guard lock(lines_mutex_);
  std::vector<std::string> out(std::make_move_iterator(lines_.begin()),
                               std::make_move_iterator(lines_.end()));
  lines_.clear();
  return out;
}

void HeadlessConsole::StopReading() {
  if (reader_.joinable()) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], &byte, 1);
    reader_.join();
  }
  for (int& fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void QuietQtRuntimeDirectoryWarning() {
  // A service has no XDG_RUNTIME_DIR, and the offscreen platform never uses the one Qt
  // then picks; every other Qt message still reaches standard error.
  static const QtMessageHandler previous = qInstallMessageHandler(
      [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (message.startsWith(QStringLiteral("QStandardPaths: XDG_RUNTIME_DIR not set"))) return;
        if (previous != nullptr) previous(type, context, message);
      });
}

int RunHeadless(int argc, char** argv, const ConsoleOptions& options) {
  // Text drawing (the result picture) needs a QGuiApplication; without a display the
  // offscreen platform serves.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QuietQtRuntimeDirectoryWarning();
  QGuiApplication qt(argc, argv);

  base::SettingsLoad load = base::LoadSettings(options.config_path, base::ProcessEnvironment());
  if (!load.ok) {
    std::fprintf(stderr, "tablebot: %s\n", load.error.c_str());
    return kExitUsage;
  }

  App app(std::move(load.settings));
  // Under systemd the journal takes each line's priority from its prefix, so that
  // `journalctl -p warning` shows the WARN and ERROR lines.
  const bool journal = StdoutIsJournal();
  app.log().AddSink([journal](const std::string& line) {
    const std::string out = journal ? FormatJournalLine(line) : FormatConsoleLine(line);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  });
  app.log().AppendLog(std::string("tablebot ") + base::BuildVersion() + " starting");
  if (app.settings().source_path.empty()) {
    app.log().AppendLog("settings: no file " + options.config_path +
                        "; defaults and environment only");
  } else {
    app.log().AppendLog("settings: " + app.settings().source_path);
  }
  for (const std::string& warning : load.warnings) {
    app.log().AppendLog(base::LogLevel::kWarn, warning);
  }
  if (const base::Status prepared = app.Prepare(); !prepared) {
    // Health was asked for and cannot be offered: a monitor would read silence as down.
    const std::string why = "start: " + prepared.error().reason + "; exiting with status 1";
    app.log().AppendLog(base::LogLevel::kError, why);
    if (!journal) std::fprintf(stderr, "tablebot: %s\n", why.c_str());
    return kExitRuntimeFailure;
  }

  // The console has no buttons: each change of a command's state becomes a line.
  app.commands().SetObserver([&app](Command command, bool enabled) {
    app.log().AppendLog(std::string("console: the word ") + InfoOf(command).word +
                        (enabled ? " may be run again"
                                 : " is closed for now (it ran, or another word excludes it)"));
  });

  HeadlessConsole console(app);
  StartSequence start(app, console, qt, options.run);
  bool quitting = false;
  int status = 0;
  // Why the program ends when it could not start: logged once everything has stopped, so
  // that it is the last line the operator (and the journal) sees.
  std::string fatal;
  auto quit = [&] {
    if (quitting) return;
    quitting = true;
    start.Cancel();
    platform::NotifyStopping();
    if (fatal.empty()) app.log().AppendLog("shutting down");
    app.ShutdownServices();
    console.StopReading();
    qt.quit();
  };

  // The lease lost while serving: the services have stopped taking bets and sending; the
  // main thread shuts them down and the program ends with its own status.
  app.SetLeaseLostHandler([&qt, &status, &quit] {
    platform::PostToThread(&qt, [&status, &quit] {
      status = kLeaseLostExitStatus;
      std::fprintf(stderr, "tablebot: the group's lease was lost; exiting with status %d\n",
                   kLeaseLostExitStatus);
      quit();
    });
  });

  // SIGINT/SIGTERM: the handler writes one byte; the main thread does the work.
  auto stop_signals = std::make_unique<platform::StopSignalWatcher>(
      quit,
      [&app] {
        app.log().AppendLog("SIGHUP ignored: settings are read at start; restart to apply them");
      },
      // A command waiting on a silent Bot API (getMe of a start step) would keep the main
      // thread from the shutdown: its request is cut at once.
      [&app] { app.CancelBotApiRequests(); });
  // Lines queued by the reader thread run here, on the main thread.
  int line_pipe[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> line_notifier;
  if (::pipe2(line_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    line_notifier = std::make_unique<QSocketNotifier>(line_pipe[0], QSocketNotifier::Read);
    QObject::connect(line_notifier.get(), &QSocketNotifier::activated, &qt, [&] {
      char drain[64];
      while (::read(line_pipe[0], drain, sizeof drain) > 0) {
      }
      for (const std::string& line : console.TakeLines()) {
        if (quitting) return;
        if (!console.Execute(line)) quit();
      }
    });
  }

  // A service manager that watches the process hears from the main thread, so a stuck
  // event loop is noticed.
  QTimer watchdog;
  if (const auto interval = platform::WatchdogInterval(); interval.count() > 0) {
    QObject::connect(&watchdog, &QTimer::timeout, &qt, [] { platform::NotifyWatchdog(); });
    watchdog.start(static_cast<int>(interval.count() / 2000));
  }

  start.Start(
      [&](int end_status, std::string why) {
        status = end_status;
        fatal = std::move(why);
        if (!fatal.empty()) platform::NotifyStatus(fatal);
        quit();
      },
      [&] {
        if (!options.run.empty()) app.log().AppendLog("start: every --run step is done");
        platform::NotifyReady("running");
        if (line_pipe[1] >= 0) console.StartReading(line_pipe[1]);
      });

  qt.exec();

  // Make sure everything has ended even when the loop ended some other way.
  watchdog.stop();
  app.ShutdownServices();
  app.SetLeaseLostHandler(nullptr);  // nothing may be posted to the ended loop
  if (app.LeaseLost()) status = kLeaseLostExitStatus;
  console.StopReading();
  stop_signals.reset();
  line_notifier.reset();
  for (int fd : line_pipe) {
    if (fd >= 0) ::close(fd);
  }
  if (!fatal.empty()) {
    app.log().AppendLog(base::LogLevel::kError, fatal);
    // Also for an operator who sends standard output elsewhere; the journal has it already.
    if (!journal) std::fprintf(stderr, "tablebot: %s\n", fatal.c_str());
  }
  return status;
}

}  // namespace tablebot::host
