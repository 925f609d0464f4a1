#include "host/headless_console.h"

#include "host/repair_commands.h"

#include "platform/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sstream>

namespace tablebot::host {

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
      app_.log().AppendLog("usage: " + words[0] + " on|off");
    }
    return true;
  }
  if (words.size() == 1 && CommandFromWord(words[0])) {
    app_.commands().RunWord(words[0]);
    return true;
  }
  app_.log().AppendLog("unknown command: " + line);
  return true;
}

void HeadlessConsole::StartReading(int wake_fd) {
  if (reader_.joinable()) return;
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    app_.log().AppendLog("console: cannot read standard input (no pipe)");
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

int RunHeadless(int argc, char** argv, const ConsoleOptions& options) {
  // Text drawing (the result picture) needs a QGuiApplication; without a display the
  // offscreen platform serves.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication qt(argc, argv);

  base::SettingsLoad load = base::LoadSettings(options.config_path, base::ProcessEnvironment());
  if (!load.ok) {
    std::fprintf(stderr, "tablebot: %s\n", load.error.c_str());
    return 2;
  }

  App app(std::move(load.settings));
  app.log().AddSink([](const std::string& line) {
    const std::string out = FormatConsoleLine(line);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  });
  if (app.settings().source_path.empty()) {
    app.log().AppendLog("settings: no file " + options.config_path +
                        "; defaults and environment only");
  } else {
    app.log().AppendLog("settings: " + app.settings().source_path);
  }
  for (const std::string& warning : load.warnings) app.log().AppendLog(warning);
  app.Prepare();

  // The console has no buttons: each change of a command's state becomes a line.
  app.commands().SetObserver([&app](Command command, bool enabled) {
    app.log().AppendLog(std::string(InfoOf(command).word) +
                        (enabled ? " is now enabled" : " is now disabled"));
  });

  HeadlessConsole console(app);
  bool quitting = false;
  auto quit = [&] {
    if (quitting) return;
    quitting = true;
    app.log().AppendLog("shutting down");
    app.ShutdownServices();
    console.StopReading();
    qt.quit();
  };

  // SIGINT/SIGTERM: the handler writes one byte; the main thread does the work.
  auto stop_signals = std::make_unique<platform::StopSignalWatcher>(quit);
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

  int status = 0;
  QTimer::singleShot(0, &qt, [&] {
    for (const std::string& word : options.run) {
      if (quitting) return;
      if (!console.Execute(word)) {
        quit();
        return;
      }
      if (app.LeaseRefused()) {
        // Another instance serves the group: a service manager should see a failure.
        status = 3;
        quit();
        return;
      }
    }
    if (line_pipe[1] >= 0) console.StartReading(line_pipe[1]);
  });

  qt.exec();

  // Make sure everything has ended even when the loop ended some other way.
  app.ShutdownServices();
  console.StopReading();
  stop_signals.reset();
  line_notifier.reset();
  for (int fd : line_pipe) {
    if (fd >= 0) ::close(fd);
  }
  return status;
}

}  // namespace tablebot::host
