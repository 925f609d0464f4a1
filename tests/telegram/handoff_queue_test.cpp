#include "telegram/handoff_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tablebot::telegram {
namespace {

TEST(HandoffQueue, RunsEveryBetOnceInEachMembersOrderAndDrainsOnStop) {
  std::mutex mutex;
  std::vector<std::string> ran;
  std::set<std::string> running;  // members on a worker right now
  std::atomic<bool> member_on_two_workers{false};
  HandoffQueue queue([&](const telegram::IncomingBet& bet) {
    {
      std::lock_guard lock(mutex);
      if (!running.insert(bet.member_id).second) member_on_two_workers = true;
      ran.push_back(bet.member_id + ":" + bet.text);
    }
    std::this_thread::yield();
    std::lock_guard lock(mutex);
    running.erase(bet.member_id);
  });

  constexpr int kProducers = 8;
  constexpr int kEach = 250;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int k = 0; k < kEach; ++k) {
        ASSERT_TRUE(queue.Push({std::to_string(k), std::to_string(p), "", "名丨字", "G1"}));
      }
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(queue.Stop().empty());  // returns only once everything queued has run

  ASSERT_EQ(ran.size(), static_cast<size_t>(kProducers * kEach));
  EXPECT_FALSE(member_on_two_workers);
  std::map<std::string, int> next;
  for (const std::string& entry : ran) {
    const std::string member = entry.substr(0, entry.find(':'));
    EXPECT_EQ(entry.substr(entry.find(':') + 1), std::to_string(next[member]++)) << entry;
  }
  EXPECT_EQ(queue.Pending(), 0u);
  EXPECT_FALSE(queue.Push({"庄100", "1", "2", "n", "G1"})) << "closed after Stop";
  queue.Stop();  // idempotent
}

// One member's bet that cannot finish (its row locked elsewhere) holds up that member's
// later bets only; at a shutdown deadline the bets not run come back to be reported.
TEST(HandoffQueue, AStuckMemberHoldsUpOnlyTheirOwnBets) {
  std::mutex mutex;
  std::condition_variable release;
  bool released = false;
  std::vector<std::string> ran;
  std::condition_variable ran_changed;
  HandoffQueue queue([&](const telegram::IncomingBet& bet) {
    std::unique_lock lock(mutex);
    ran.push_back(bet.member_id + ":" + bet.text);
    ran_changed.notify_all();
    if (bet.member_id == "slow") release.wait(lock, [&] { return released; });
  });
  queue.Push({"1", "slow", "1", "n", "G"});
  queue.Push({"2", "slow", "2", "n", "G"});
  for (int k = 0; k < 10; ++k)
    queue.Push({std::to_string(k), "m" + std::to_string(k), "", "n", "G"});

  std::unique_lock lock(mutex);
  EXPECT_TRUE(
      ran_changed.wait_for(lock, std::chrono::seconds(10), [&] { return ran.size() == 11; }))
      << ran.size() << " ran while the slow member's first bet waits";
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "slow:2"), 0) << "its second waits for its first";
  lock.unlock();

  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard l(mutex);
    released = true;
    release.notify_all();
  });
  // The deadline passes while the first is still running: the second comes back unrun.
  const std::vector<IncomingBet> left =
      queue.Stop(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  stopper.join();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].member_id + ":" + left[0].text, "slow:2");
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "slow:2"), 0);
}

TEST(HandoffQueue, AThrowingHandlerDoesNotStopTheQueue) {
  std::atomic<int> ran{0};
  HandoffQueue queue([&](const telegram::IncomingBet& bet) {
    ran.fetch_add(1);
    if (bet.text == "throw") throw std::runtime_error("handler fault");
  });
  queue.Push({"throw", "1", "1", "n", "G"});
  queue.Push({"庄100", "1", "2", "n", "G"});
  queue.Stop();
  EXPECT_EQ(ran.load(), 2);
}

// A handler that throws is reported with what it threw, and the queue runs on: the
// member's next bet still runs.
TEST(HandoffQueue, AThrowingHandlerIsReportedWithWhatItThrewAndTheQueueRunsOn) {
  std::mutex mutex;
  std::vector<std::string> failed;
  std::vector<std::string> ran;
  HandoffQueue queue(
      [&](const telegram::IncomingBet& bet) {
        if (bet.text == "boom") throw std::runtime_error("stake table missing");
        if (bet.text == "odd") throw 7;
        std::lock_guard lock(mutex);
        ran.push_back(bet.text);
      },
      2,
      [&](const telegram::IncomingBet& bet, const std::string& what) {
        std::lock_guard lock(mutex);
        failed.push_back(bet.message_id + ": " + what);
      });
  ASSERT_TRUE(queue.Push({"boom", "m1", "11", "", "G1"}));
  ASSERT_TRUE(queue.Push({"odd", "m1", "12", "", "G1"}));
  ASSERT_TRUE(queue.Push({"庄100", "m1", "13", "", "G1"}));
  EXPECT_TRUE(queue.Stop().empty());
  EXPECT_EQ(failed, (std::vector<std::string>{"11: stake table missing",
                                              "12: an exception of unknown type"}));
  EXPECT_EQ(ran, std::vector<std::string>{"庄100"});
}

}  // namespace
}  // namespace tablebot::telegram
