// Bets handled at the same time: the checks read, only the booking transaction writes,
// so money and rows agree whatever the interleaving.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <thread>

#include "tests/betting/betting_world.h"

namespace tablebot::testing {
namespace {

bool IsConfirmation(const std::string& text) { return text.find("投注成功") != std::string::npos; }

TEST(BookingConcurrency, OneMemberWithBalanceForFiveOfTwentyBets) {
  BettingWorld w("conc_one", /*pool_size=*/20);
  ASSERT_TRUE(SeedMember(w.db_settings, "c1", "500"));

  std::atomic<bool> done{false};
  std::atomic<long long> lowest{500};
  std::thread watcher([&] {
    while (!done.load()) {
      std::string v = QueryValue(w.db_settings, "select floor(yue) from user where userid='c1'");
      if (!v.empty()) {
        long long balance = std::stoll(v);
        long long seen = lowest.load();
        while (balance < seen && !lowest.compare_exchange_weak(seen, balance)) {
        }
      }
    }
  });

  std::latch start(20);
  std::vector<std::thread> senders;
  for (int i = 0; i < 20; ++i) {
    senders.emplace_back([&, i] {
      start.arrive_and_wait();
      w.Bet("庄100", "c1", std::to_string(1000 + i), "并发");
    });
  }
  for (auto& sender : senders) sender.join();
  done = true;
  watcher.join();

  const auto texts = w.SentTexts();
  ASSERT_EQ(texts.size(), 20u);  // every message gets exactly one answer
  int confirmations = 0, refusals = 0;
  for (const auto& text : texts) {
    if (IsConfirmation(text)) ++confirmations;
    if (text == BalanceRefusalText()) ++refusals;
  }
  EXPECT_EQ(confirmations, 5);
  EXPECT_EQ(refusals, 15);
  EXPECT_EQ(w.Rows("c1", "12345").size(), 5u);
  EXPECT_EQ(QueryValue(w.db_settings, "select sum(jine) from play where userid='c1'"), "500");
  EXPECT_EQ(w.Balance("c1"), 0);
  EXPECT_EQ(w.Turnover("c1"), 500);
  EXPECT_GE(lowest.load(), 0);
}

TEST(BookingConcurrency, ManyMembersEveryBookedBetHasItsRowAndDebit) {
  BettingWorld w("conc_many", /*pool_size=*/20);
  constexpr int kMembers = 16;
  constexpr int kThreadsPerMember = 2;
  constexpr int kMessagesPerThread = 5;
  // Text and message total; "d" places two rows.
  const std::vector<std::pair<std::string, int>> messages = {
      {"庄100", 100}, {"和200", 200}, {"d100", 200}, {"l150", 150}, {"庄100和100", 200}};

  std::map<std::string, long long> start_balance;
  for (int m = 0; m < kMembers; ++m) {
    const std::string member = "mm" + std::to_string(m);
    start_balance[member] = 300 + 150 * m;  // from a few bets' worth to all of them
    ASSERT_TRUE(SeedMember(w.db_settings, member, std::to_string(start_balance[member])));
  }

  // Message id → (member, total), to tie each confirmation back to its message.
  std::map<std::string, std::pair<std::string, int>> sent;
  std::vector<std::thread> threads;
  std::latch start(kMembers * kThreadsPerMember);
  for (int m = 0; m < kMembers; ++m) {
    for (int t = 0; t < kThreadsPerMember; ++t) {
      for (int k = 0; k < kMessagesPerThread; ++k) {
        const auto& [text, total] = messages[(m + t + k) % messages.size()];
        sent[std::to_string(m * 1000 + t * 100 + k)] = {"mm" + std::to_string(m), total};
      }
      threads.emplace_back([&, m, t] {
        start.arrive_and_wait();
        for (int k = 0; k < kMessagesPerThread; ++k) {
          const std::string& text = messages[(m + t + k) % messages.size()].first;
          w.Bet(text, "mm" + std::to_string(m), std::to_string(m * 1000 + t * 100 + k), "多人");
        }
      });
    }
  }
  for (auto& thread : threads) thread.join();

  std::map<std::string, long long> confirmed;
  const auto requests = w.standin->RequestsFor("sendMessage");
  ASSERT_EQ(requests.size(), sent.size());
  for (const auto& request : requests) {
    if (!IsConfirmation(request.Param("text"))) continue;
    const auto& [member, total] = sent.at(request.Param("reply_to_message_id"));
    confirmed[member] += total;
  }
  long long all_confirmed = 0;
  for (const auto& [member, start] : start_balance) {
    SCOPED_TRACE(member);
    std::string stored = QueryValue(
        w.db_settings, "select coalesce(sum(jine),0) from play where userid=" + SqlLiteral(member));
    EXPECT_EQ(std::stoll(stored), confirmed[member]);
    EXPECT_EQ(w.Balance(member), start - confirmed[member]);
    EXPECT_EQ(w.Turnover(member), confirmed[member]);
    EXPECT_GE(w.Balance(member), 0);
    all_confirmed += confirmed[member];
  }
  EXPECT_GT(all_confirmed, 0);
}

}  // namespace
}  // namespace tablebot::testing
