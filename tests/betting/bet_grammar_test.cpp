// The bet grammar and the item checks: pure functions, no database.
#include "betting/bet_grammar.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tablebot::betting {
namespace {

using S = core::Side;

// An item as "token amount side side ..." for readable expectations.
struct ItemView {
  std::string token;
  int32_t amount;
  std::vector<core::Side> sides;
  bool operator==(const ItemView&) const = default;
};

std::vector<ItemView> View(const std::vector<BetItem>& items) {
  std::vector<ItemView> out;
  for (const BetItem& item : items) {
    out.push_back({item.token, item.amount, {item.sides.begin(), item.sides.end()}});
  }
  return out;
}

TEST(BetGrammar, TextsBecomeItems) {
  struct Case {
    const char* text;
    std::vector<ItemView> items;
  };
  const Case cases[] = {
      {"庄100", {{"庄", 100, {S::kBanker}}}},
      {"Z100x200", {{"z", 100, {S::kBanker}}, {"x", 200, {S::kPlayer}}}},
      {"庄100 闲200/和50",
       {{"庄", 100, {S::kBanker}}, {"闲", 200, {S::kPlayer}}, {"和", 50, {S::kTie}}}},
      {"d100", {{"d", 100, {S::kBankerPair, S::kPlayerPair}}}},
      {"对子100", {{"对子", 100, {S::kBankerPair, S::kPlayerPair}}}},
      {"SB100", {{"sb", 100, {S::kBankerPair, S::kPlayerPair, S::kTie}}}},
      {"三宝100", {{"三宝", 100, {S::kBankerPair, S::kPlayerPair, S::kTie}}}},
      {"zd100xd200l300",
       {{"zd", 100, {S::kBankerPair}}, {"xd", 200, {S::kPlayerPair}}, {"l", 300, {S::kLuckySix}}}},
      // Text after the last digits is ignored; a text without digits holds no item.
      {"庄100好运", {{"庄", 100, {S::kBanker}}}},
      {"你好", {}},
      {"", {}},
      // An unknown token is still an item (its sides are empty).
      {"幸运100", {{"幸运", 100, {}}}},
      // A run of digits too long for 32 bits saturates rather than wrapping.
      {"庄99999999999999999999", {{"庄", 2147483647, {S::kBanker}}}},
      {"庄00100", {{"庄", 100, {S::kBanker}}}},
      // An item never spans a line break: the token stays on the line before.
      {"庄\n100", {{"", 100, {}}}},
      {"庄100\r\n闲200", {{"庄", 100, {S::kBanker}}, {"闲", 200, {S::kPlayer}}}},
      // Full-width forms (a Chinese input method in full-width mode) read as ASCII, the
      // ideographic space as a space; other scripts' digits are no amount.
      {"庄１００", {{"庄", 100, {S::kBanker}}}},
      {"ＺＤ１００／闲对２００　ｌ３００",
       {{"zd", 100, {S::kBankerPair}},
        {"闲对", 200, {S::kPlayerPair}},
        {"l", 300, {S::kLuckySix}}}},
      {"庄١٠٠", {}},
      {"庄१००", {}},
      // Upper-case folds ASCII (and full-width) letters only.
      {"Ｘ100Ä200", {{"x", 100, {S::kPlayer}}, {"Ä", 200, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(View(ParseBetItems(c.text)), c.items);
  }
}

TEST(BetGrammar, ItemChecksRunInMessageOrder) {
  struct Case {
    const char* text;
    HeldMainSides held;
    std::optional<ItemRefusal> refusal;
    bool unknown = false;
    std::vector<std::pair<core::Side, int32_t>> stakes;
  };
  const Case cases[] = {
      {"庄100和50", {}, ItemRefusal::kMinStake},
      {"庄100", {}, std::nullopt, false, {{S::kBanker, 100}}},
      {"庄50000", {}, std::nullopt, false, {{S::kBanker, 50000}}},
      {"庄50001", {}, ItemRefusal::kBankerMax},
      {"闲50001", {}, ItemRefusal::kPlayerMax},
      {"和5001", {}, ItemRefusal::kTieMax},
      {"庄对5001", {}, ItemRefusal::kPairMax},
      {"d5001", {}, ItemRefusal::kPairMax},
      {"sb5001", {}, ItemRefusal::kSanbaoMax},
      {"l5001", {}, ItemRefusal::kLuckySixMax},
      // Banker and player against what the member already holds in the game; that
      // refusal comes before the item's own maximum.
      {"庄100", {.player = true}, ItemRefusal::kBothMainSides},
      {"闲60000", {.banker = true}, ItemRefusal::kBothMainSides},
      {"庄100", {.banker = true}, std::nullopt, false, {{S::kBanker, 100}}},
      // An unknown token is skipped, and a later item can still refuse the message.
      {"abc100庄200", {}, std::nullopt, true, {{S::kBanker, 200}}},
      {"abc100庄20", {}, ItemRefusal::kMinStake, true},
      // The first refusal wins.
      {"和6000庄50", {}, ItemRefusal::kTieMax},
      {"sb100",
       {},
       std::nullopt,
       false,
       {{S::kBankerPair, 100}, {S::kPlayerPair, 100}, {S::kTie, 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ItemVerdict verdict = CheckItems(ParseBetItems(c.text), c.held, base::TableLimits{});
    EXPECT_EQ(verdict.refusal, c.refusal);
    EXPECT_EQ(verdict.unknown_token, c.unknown);
    if (!c.refusal) {
      std::vector<std::pair<core::Side, int32_t>> stakes;
      for (const PlacedStake& p : verdict.stakes) stakes.emplace_back(p.side, p.stake);
      EXPECT_EQ(stakes, c.stakes);
    }
  }
}

TEST(Sides, OneTableDescribesEverySide) {
  struct Case {
    const char* code;
    core::Side side;
    const char* fangwei;
    const char* name;
  };
  const Case cases[] = {
      {"1", S::kBanker, "庄", "庄"},
      {"2", S::kPlayer, "闲", "闲"},
      {"3", S::kTie, "和", "和"},
      {"4", S::kBankerPair, "庄对", "庄对"},
      {"5", S::kPlayerPair, "闲对", "闲对"},
      {"6", S::kLuckySix, "l", "幸运6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(core::SideOfResultCode(c.code), c.side);
    EXPECT_EQ(core::SideOfFangwei(c.fangwei), c.side);
    EXPECT_EQ(core::SideOfResultName(c.name), c.side);
    EXPECT_NE(core::InfoOf(c.side).line_head.find(
                  core::InfoOf(c.side).side == S::kLuckySix ? "幸运" : c.fangwei),
              std::string_view::npos);
  }
  for (const char* other : {"", "0", "7", "1 ", "01", "l"}) {
    EXPECT_EQ(core::SideOfResultCode(other), std::nullopt) << other;
  }
  EXPECT_EQ(core::SideOfResultName("幸运七"), std::nullopt);
}

}  // namespace
}  // namespace tablebot::betting
