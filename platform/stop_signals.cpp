#include "platform/stop_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QObject>

namespace tablebot::platform {

namespace {

// Written by the signal handler; read by the main thread's notifier.
volatile sig_atomic_t g_write_fd = -1;
// Written by the handler on SIGINT and SIGTERM; read by the watcher's own thread.
volatile sig_atomic_t g_at_once_fd = -1;

constexpr char kStopByte = 1;
constexpr char kHangupByte = 2;

void OnSignal(int signal_number) {
  if (g_write_fd >= 0) {
    const char byte = signal_number == SIGHUP ? kHangupByte : kStopByte;
    [[maybe_unused]] ssize_t n = ::write(g_write_fd, &byte, 1);
  }
  if (signal_number != SIGHUP && g_at_once_fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(g_at_once_fd, &kStopByte, 1);
  }
}

}  // namespace

StopSignalWatcher::StopSignalWatcher(std::function<void()> on_signal,
                                     std::function<void()> on_hangup,
                                     std::function<void()> on_signal_at_once) {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_write_fd = pipe_[1];
  if (on_signal_at_once && ::pipe2(at_once_pipe_, O_CLOEXEC) == 0) {
    // Only the handler writes (never blocks: a byte per signal); a full pipe drops bytes.
    ::fcntl(at_once_pipe_[1], F_SETFL, O_NONBLOCK);
    g_at_once_fd = at_once_pipe_[1];
    at_once_ = std::thread([read_fd = at_once_pipe_[0], call = std::move(on_signal_at_once)] {
      char byte;
      for (;;) {
        const ssize_t n = ::read(read_fd, &byte, 1);
        if (n == 1) {
          call();
        } else if (n == 0 || errno != EINTR) {
          return;  // the write end closed: the watcher is going away
        }
      }
    });
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
  notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
  const int read_fd = pipe_[0];
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                   [read_fd, on_signal = std::move(on_signal), on_hangup = std::move(on_hangup)] {
                     bool stop = false;
                     bool hangup = false;
                     char drain[16];
                     for (ssize_t n; (n = ::read(read_fd, drain, sizeof drain)) > 0;) {
                       for (ssize_t i = 0; i < n; ++i) {
                         stop = stop || drain[i] == kStopByte;
                         hangup = hangup || drain[i] == kHangupByte;
                       }
                     }
                     if (hangup && on_hangup) on_hangup();
                     if (stop) on_signal();
                   });
}

StopSignalWatcher::~StopSignalWatcher() {
  notifier_.reset();
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGHUP, SIG_DFL);
  g_write_fd = -1;
  g_at_once_fd = -1;
  if (at_once_pipe_[1] >= 0) ::close(at_once_pipe_[1]);
  if (at_once_.joinable()) at_once_.join();
  if (at_once_pipe_[0] >= 0) ::close(at_once_pipe_[0]);
  for (int& fd : pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace tablebot::platform
