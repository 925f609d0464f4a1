#include "telegram/handoff_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tablebot::telegram {
namespace {

TEST(HandoffQueue, RunsEveryBetOnceInArrivalOrderAndDrainsOnStop) {
  std::mutex mutex;
  std::vector<std::string> ran;
  std::atomic<std::thread::id> worker{};
  std::atomic<bool> one_worker{true};
  HandoffQueue queue([&](const telegram::IncomingBet& bet) {
    std::thread::id expected{};
    if (!worker.compare_exchange_strong(expected, std::this_thread::get_id()) &&
        expected != std::this_thread::get_id()) {
      one_worker = false;
    }
    std::lock_guard lock(mutex);
    ran.push_back(bet.member_id + ":" + bet.text);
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
  queue.Stop();  // returns only once everything queued has run

  ASSERT_EQ(ran.size(), static_cast<size_t>(kProducers * kEach));
  EXPECT_TRUE(one_worker);
  std::map<std::string, int> next;
  for (const std::string& entry : ran) {
    const std::string member = entry.substr(0, entry.find(':'));
    EXPECT_EQ(entry.substr(entry.find(':') + 1), std::to_string(next[member]++)) << entry;
  }
  EXPECT_EQ(queue.Pending(), 0u);
  EXPECT_FALSE(queue.Push({"庄100", "1", "2", "n", "G1"})) << "closed after Stop";
  queue.Stop();  // idempotent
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

}  // namespace
}  // namespace tablebot::telegram
