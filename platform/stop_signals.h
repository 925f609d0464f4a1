// SIGINT and SIGTERM (and SIGHUP) turned into a call on the Qt main thread.
//
// The handler only writes one byte into a pipe (async-signal-safe); a QSocketNotifier on
// the main thread reads it and calls `on_signal` there, where shutting down is safe.
// SIGHUP, whose default would end the process without the shutdown path (a closed
// terminal, or a service manager's reload), calls `on_hangup` instead, or is ignored.
// `on_signal_at_once`, when given, runs as soon as SIGINT or SIGTERM arrives, on a thread
// of the watcher's own: for cutting what could keep the main thread from getting to
// `on_signal` (a request waiting on a silent network). It must be thread-safe.
// One instance at a time per process; its destructor restores the default handlers.
#pragma once

#include <QSocketNotifier>
#include <functional>
#include <memory>
#include <thread>

namespace tablebot::platform {

class StopSignalWatcher {
 public:
  // Needs a Q(Core|Gui)Application; `on_signal` runs on its thread, once per delivery.
  explicit StopSignalWatcher(std::function<void()> on_signal, std::function<void()> on_hangup = {},
                             std::function<void()> on_signal_at_once = {});
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  bool Watching() const { return notifier_ != nullptr; }

 private:
  int pipe_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
  int at_once_pipe_[2] = {-1, -1};
  std::thread at_once_;  // reads at_once_pipe_ until its write end closes
};

}  // namespace tablebot::platform
