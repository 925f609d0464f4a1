#include "core/money.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tablebot::core {
namespace {

TEST(MoneyTest, ParsesTheDecimalsTheDatabaseWritesAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<int64_t> hundredths;
  };
  const Case cases[] = {
      {"1000", 100000},
      {"1000.00", 100000},
      {"1000.5", 100050},
      {"-5.5", -550},
      {"0.01", 1},
      {".5", 50},
      {"5.", 500},
      {"", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"1.234", std::nullopt},
      {"1e9", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"123456789012345678", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<Money> parsed = Money::Parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.hundredths.has_value()) << c.text;
    if (parsed) EXPECT_EQ(parsed->hundredths(), *c.hundredths) << c.text;
  }
}

TEST(MoneyTest, WritesTwoDecimalsAndAddsExactly) {
  EXPECT_EQ(Money::FromHundredths(100050).ToDecimal(), "1000.50");
  EXPECT_EQ(Money::FromHundredths(-550).ToDecimal(), "-5.50");
  EXPECT_EQ(Money::FromHundredths(7).ToDecimal(), "0.07");
  EXPECT_EQ(Money::FromHundredths(-7).ToDecimal(), "-0.07");
  EXPECT_EQ(Money::FromHundredths(std::numeric_limits<int64_t>::min()).ToDecimal(),
            "-92233720368547758.08");
  // Ten cents added a thousand times is a hundred exactly, as no double would give it.
  Money sum;
  for (int i = 0; i < 1000; ++i) sum += Money::FromHundredths(10);
  EXPECT_EQ(sum, Money::FromUnits(100));
  EXPECT_EQ(Money::FromHundredths(-199).units(), -1);
}

}  // namespace
}  // namespace tablebot::core
