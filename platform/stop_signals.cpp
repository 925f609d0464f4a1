#include "platform/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QObject>

namespace tablebot::platform {

namespace {

// Written by the signal handler; read by the main thread's notifier.
volatile sig_atomic_t g_write_fd = -1;

void OnSignal(int) {
  if (g_write_fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_write_fd, &byte, 1);
  }
}

}  // namespace

StopSignalWatcher::StopSignalWatcher(std::function<void()> on_signal) {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_write_fd = pipe_[1];
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
  const int read_fd = pipe_[0];
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                   [read_fd, on_signal = std::move(on_signal)] {
                     char drain[16];
                     while (::read(read_fd, drain, sizeof drain) > 0) {
                     }
                     on_signal();
                   });
}

StopSignalWatcher::~StopSignalWatcher() {
  notifier_.reset();
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  g_write_fd = -1;
  for (int& fd : pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace tablebot::platform
