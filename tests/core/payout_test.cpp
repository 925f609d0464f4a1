#include "core/payout.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <optional>

namespace tablebot::core {
namespace {

TEST(PayoutTest, WinningsAreStakeTimesTheStoredOddsTruncated) {
  struct Case {
    int32_t stake;
    const char* odds;
    std::optional<int32_t> winnings;
  };
  const Case cases[] = {
      {100, "0.95", 95},
      {19, "0.95", 18},
      {1, "0.95", 0},
      {1000, "11", 11000},
      {100, "20", 2000},
      {3, "0.5", 1},
      {7, "0.975", 6},
      {100, " +0.95", 95},
      {100, "0.95abc", 95},
      {100, "1E-06", 0},
      {1000000, "1E-06", 1},
      {100, "1.5e2", 15000},
      {100, "", 0},
      {100, "abc", 0},
      {100, "-0.5", -50},
      {2147483647, "1", 2147483647},
      {2147483647, "2", std::nullopt},
      {0, "20", 0},
  };
  for (const Case& c : cases) {
    const std::optional<Odds> odds = Odds::Parse(c.odds);
    ASSERT_TRUE(odds) << c.odds;
    EXPECT_EQ(Winnings(c.stake, *odds), c.winnings) << c.stake << " at " << c.odds;
  }
  // Beyond 18 digits either side of the point: out of range, as the double rule found any
  // such odds times a stake.
  for (const char* text : {"0.1234567890123456789", "1E+20", "1e99"}) {
    EXPECT_FALSE(Odds::Parse(text)) << text;
  }
}

// The exact rule pays what the double arithmetic it replaced paid, for every stake a
// member can place at the odds the tables use: no member's payout changes.
TEST(PayoutTest, PaysWhatTheDoubleRulePaid) {
  for (const char* text : {"0.95", "0.97", "0.5", "1", "1.5", "2", "8", "11", "12", "20", "25"}) {
    double as_double = 0;
    std::from_chars(text, text + std::char_traits<char>::length(text), as_double);
    const Odds odds = *Odds::Parse(text);
    for (int32_t stake = 1; stake <= 200000; ++stake) {
      const auto old = static_cast<int32_t>(std::trunc(static_cast<double>(stake) * as_double));
      ASSERT_EQ(Winnings(stake, odds), old) << stake << " at " << text;
    }
  }
}

TEST(PayoutTest, LuckySixWithAThirdCardPaysTwentyAndCreditsAreExact) {
  const Odds booked = *Odds::Parse("12");
  EXPECT_EQ(Winnings(100, PayingOdds(booked, true, true)), 2000);
  EXPECT_EQ(Winnings(100, PayingOdds(booked, true, false)), 1200);
  EXPECT_EQ(Winnings(100, PayingOdds(*Odds::Parse("0.95"), false, true)), 95);
  EXPECT_EQ(Credit(100, 95).ToDecimal(), "195.00");
  EXPECT_EQ(Credit(2147483647, 2147483647).ToDecimal(), "4294967294.00");
}

}  // namespace
}  // namespace tablebot::core
