// The periodic worker starts only on Start, runs its body at the interval or at once when
// asked, ends when its body says so, and stops promptly however long the interval is.
#include "base/periodic_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tablebot::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Counts the body's runs; a test waits for a count (bounded, so a fault fails, never hangs).
class Runs {
 public:
  void Add() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  bool WaitFor(int count, milliseconds limit = milliseconds(10000)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
  }
  int Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

TEST(PeriodicWorker, RunsOnlyOnceStartedThenEveryIntervalAndStopsAtOnceTwice) {
  Runs runs;
  PeriodicWorker worker(milliseconds(20), [&](std::stop_token) { runs.Add(); });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(runs.Count(), 0) << "the constructor started nothing";
  EXPECT_FALSE(worker.Running());
  worker.Start();
  worker.Start();  // a running worker is left as it is
  EXPECT_TRUE(worker.Running());
  EXPECT_TRUE(runs.WaitFor(5)) << "runs at the interval";
  worker.Stop();
  const int stopped_at = runs.Count();
  worker.Stop();
  EXPECT_FALSE(worker.Running());
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(runs.Count(), stopped_at) << "nothing runs after Stop";
  worker.Start();  // starts anew
  EXPECT_TRUE(runs.WaitFor(stopped_at + 1));
}

TEST(PeriodicWorker, RunNowWakesALongWaitAndStopDoesNotWaitItOut) {
  for (const PeriodicWorker::FirstRun first :
       {PeriodicWorker::FirstRun::kAtStart, PeriodicWorker::FirstRun::kAfterInterval}) {
    Runs runs;
    std::atomic<int> interrupts{0};
    {
      PeriodicWorker worker(
          hours(1), [&](std::stop_token) { runs.Add(); }, first, [&] { ++interrupts; });
      worker.Start();
      const int at_start = first == PeriodicWorker::FirstRun::kAtStart ? 1 : 0;
      EXPECT_TRUE(runs.WaitFor(at_start));
      std::this_thread::sleep_for(milliseconds(50));
      EXPECT_EQ(runs.Count(), at_start) << "then it waits the interval";
      worker.RunNow();
      EXPECT_TRUE(runs.WaitFor(at_start + 1)) << "run now ends the wait";
      worker.RunNow();
      EXPECT_TRUE(runs.WaitFor(at_start + 2));
      const auto asked = Clock::now();
      worker.Stop();
      EXPECT_LT(Clock::now() - asked, seconds(5)) << "Stop ends the hour's wait";
      EXPECT_EQ(interrupts.load(), 1) << "Stop interrupts the body once";
    }  // the destructor's Stop after Stop
    EXPECT_EQ(interrupts.load(), 1);
  }
}

TEST(PeriodicWorker, APacingBodySetsItsPauseAndCanEndTheThread) {
  Runs runs;
  std::atomic<bool> saw_stop{false};
  PeriodicWorker worker(hours(1), PeriodicWorker::PacingBody([&](std::stop_token stop) {
                          runs.Add();
                          saw_stop = stop.stop_requested();
                          if (runs.Count() >= 3) return PeriodicWorker::Next::End();
                          return PeriodicWorker::Next::After(milliseconds(10));  // not the hour
                        }),
                        PeriodicWorker::FirstRun::kAtStart);
  worker.Start();
  EXPECT_TRUE(runs.WaitFor(3));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(runs.Count(), 3) << "End ends the runs";
  worker.RunNow();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(runs.Count(), 3);
  worker.Stop();
  EXPECT_FALSE(saw_stop.load());
}

TEST(PeriodicWorker, StopWaitsForARunInProgressAndTheBodySeesTheStop) {
  std::atomic<bool> in_body{false};
  std::atomic<bool> finished{false};
  PeriodicWorker worker(hours(1), [&](std::stop_token stop) {
    in_body = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(milliseconds(1));
    finished = true;
  });
  worker.Start();
  while (!in_body.load()) std::this_thread::sleep_for(milliseconds(1));
  worker.Stop();
  EXPECT_TRUE(finished.load()) << "Stop joined the run it cut short";
}

}  // namespace
}  // namespace tablebot::base
