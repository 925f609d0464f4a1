// One thread that runs a body now and then: the shape of every loop that does a job, waits
// an interval (or until asked to run at once) and does it again until it is stopped.
//
//   PeriodicWorker audit(std::chrono::minutes(5), [this](std::stop_token) { RunOnce(); });
//   audit.Start();  // the first run at once, then every five minutes
//   audit.RunNow(); // the next run without waiting out the interval
//   audit.Stop();   // ends a wait at once; a run in progress finishes first
//
// A body that sets its own pace returns a Next: the pause before its next run, or End,
// which ends the thread (Stop still joins it). The body should look at its stop token
// between steps that take long.
//
// Threads: the worker owns one std::jthread, started only by Start (never by the
// constructor), stopped through its stop token. Start, RunNow and Stop from any thread but
// the worker's own (Stop from the body would join itself). Stop wakes a wait, calls the
// interrupt given at construction (to cut a call in flight, such as a network request),
// and joins; it is idempotent, and the destructor calls it. Start after Stop starts anew.
// Its owner declares the worker after everything the body uses, so that it stops first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace tablebot::base {

class PeriodicWorker {
 public:
  // What a pacing body asks for next.
  struct Next {
    std::chrono::milliseconds pause{0};
    bool end = false;

    static Next After(std::chrono::milliseconds pause) { return {pause, false}; }
    static Next End() { return {std::chrono::milliseconds(0), true}; }
  };
  enum class FirstRun {
    kAtStart,        // run at once, then wait
    kAfterInterval,  // wait one interval first
  };
  using PacingBody = std::function<Next(std::stop_token)>;

  // Runs `body` (void(std::stop_token)) every `interval`.
  template <typename Body>
  requires std::is_void_v<std::invoke_result_t<Body&, std::stop_token>> PeriodicWorker(
      std::chrono::milliseconds interval, Body body, FirstRun first = FirstRun::kAtStart,
      std::function<void()> interrupt = {})
      : PeriodicWorker(interval,
                       PacingBody([body = std::move(body), interval](std::stop_token stop) mutable {
                         body(stop);
                         return Next::After(interval);
                       }),
                       first, std::move(interrupt)) {}
  // Runs `body`, then waits what it returns; `interval` is the wait before the first run
  // when `first` is kAfterInterval.
  PeriodicWorker(std::chrono::milliseconds interval, PacingBody body, FirstRun first,
                 std::function<void()> interrupt = {});
  ~PeriodicWorker();
  PeriodicWorker(const PeriodicWorker&) = delete;
  PeriodicWorker& operator=(const PeriodicWorker&) = delete;

  // Starts the thread; a running one is left as it is. The exception of std::jthread when
  // no thread can be started reaches the caller.
  void Start();
  // Ends the current wait at once (or the next one, while a run is in progress).
  void RunNow();
  // Ends the wait, interrupts, joins. Idempotent.
  void Stop();

  bool Running() const;
  std::chrono::milliseconds interval() const { return interval_; }

 private:
  void Run(std::stop_token stop);
  // False when stopped during the wait.
  bool Wait(std::stop_token stop, std::chrono::milliseconds pause);

  const std::chrono::milliseconds interval_;
  const PacingBody body_;
  const FirstRun first_;
  const std::function<void()> interrupt_;
  mutable std::mutex mutex_;  // guards run_now_ and thread_
  std::condition_variable_any wake_;
  bool run_now_ = false;
  std::jthread thread_;
};

}  // namespace tablebot::base
