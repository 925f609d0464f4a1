// Bets handled at the same time: money and rows agree whatever the interleaving, and the
// checks that depend on every bet of the game (side exposure, the single-member limit,
// banker with player) hold as if the messages had come one by one.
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

// Many messages at once against the checks that read the game's other bets. Each case
// sends `messages` copies of `text` from `members` members (message i from member
// i % members) at the same moment.
TEST(BookingConcurrency, LimitsThatDependOnOtherBetsHoldUnderConcurrentMessages) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;  // message i uses texts[i % size]
    int members;
    int side_limit;
    int member_limit;
    int messages;
    // What must hold afterwards, per the stored rows of the game.
    long long max_side_total;    // largest stake on either main side
    long long max_member_total;  // largest stake of one member
    bool one_main_side_per_member;
  };
  const Case cases[] = {
      {"one member alternating banker and player",
       {"庄100", "闲100"},
       1,
       100000,
       1000000,
       30,
       3000,
       3000,
       true},
      {"side limit 1000, banker only", {"庄100"}, 10, 1000, 1000000, 30, 1000, 1000, true},
      {"member limit 1000", {"庄100", "和100"}, 1, 100000, 1000, 30, 1000, 1000, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BettingWorld w("conc_limits" + std::to_string(n++), /*pool_size=*/20);
    w.handler->SetSideLimit(c.side_limit);
    w.SetMemberLimit(c.member_limit);
    ConfigRow config;
    config.danbianxiazhu = c.side_limit;  // a balanced book may not raise it
    ASSERT_TRUE(SeedConfig(w.db_settings, config));
    for (int m = 0; m < c.members; ++m) {
      ASSERT_TRUE(SeedMember(w.db_settings, "L" + std::to_string(m), "1000000"));
    }
    std::latch start(c.messages);
    std::vector<std::thread> senders;
    for (int i = 0; i < c.messages; ++i) {
      senders.emplace_back([&, i] {
        start.arrive_and_wait();
        w.Bet(c.texts[i % c.texts.size()], "L" + std::to_string(i % c.members),
              std::to_string(5000 + i), "限额");
      });
    }
    for (auto& sender : senders) sender.join();

    EXPECT_EQ(w.SentTexts().size(), static_cast<size_t>(c.messages)) << "one answer each";
    const std::string side_total =
        QueryValue(w.db_settings,
                   "select coalesce(max(t),0) from (select sum(jine) t from play where ju='12345' "
                   "and fangwei in ('庄','闲') group by fangwei) s");
    EXPECT_LE(std::stoll(side_total), c.max_side_total);
    const std::string member_total =
        QueryValue(w.db_settings,
                   "select coalesce(max(t),0) from (select sum(jine) t from play where "
                   "ju='12345' group by userid) s");
    EXPECT_LE(std::stoll(member_total), c.max_member_total);
    if (c.one_main_side_per_member) {
      EXPECT_EQ(QueryValue(w.db_settings,
                           "select count(*) from (select userid from play where ju='12345' and "
                           "fangwei in ('庄','闲') group by userid having count(distinct "
                           "fangwei) > 1) s"),
                "0");
    }
    // Every stored stake was debited, nothing else.
    EXPECT_EQ(QueryValue(w.db_settings, "select sum(1000000 - yue) from user"),
              QueryValue(w.db_settings, "select coalesce(sum(jine),0) from play") + ".00");
  }
}

}  // namespace
}  // namespace tablebot::testing
