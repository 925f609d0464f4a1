#include "betting/bet_grammar.h"

#include <limits>

#include "base/full_width.h"
#include "platform/regex.h"

namespace tablebot::betting {

namespace {

// A run of ASCII digits as a 32-bit value; too many digits give the largest value.
int32_t ParseDigitRun(std::string_view digits) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > kMax) return static_cast<int32_t>(kMax);
  }
  return static_cast<int32_t>(value);
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The item pattern, compiled once per thread: a Regex is used by one thread at a time, and
// bets are read on a few long-lived threads (webhook workers, the hand-off worker, polling).
const platform::Regex* ItemPattern() {
  thread_local const std::optional<platform::Regex> pattern =
      platform::Regex::Create(R"((.*?\d+))");
  return pattern ? &*pattern : nullptr;
}

ItemRefusal MaxRefusal(std::span<const core::Side> sides) {
  if (sides.size() == 3) return ItemRefusal::kSanbaoMax;
  switch (sides[0]) {
    case core::Side::kBanker:
      return ItemRefusal::kBankerMax;
    case core::Side::kPlayer:
      return ItemRefusal::kPlayerMax;
    case core::Side::kTie:
      return ItemRefusal::kTieMax;
    case core::Side::kLuckySix:
      return ItemRefusal::kLuckySixMax;
    case core::Side::kBankerPair:
    case core::Side::kPlayerPair:
      break;
  }
  return ItemRefusal::kPairMax;  // 庄对, 闲对, 对子
}

}  // namespace

std::vector<BetItem> ParseBetItems(std::string_view typed) {
  const std::string text = base::FoldFullWidth(typed);
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '/') compact += c;
  }
  std::vector<BetItem> items;
  const platform::Regex* pattern = ItemPattern();
  if (pattern == nullptr) return items;  // a constant pattern: cannot happen
  pattern->ForEachMatch(compact, [&](const std::string& match) {
    // The lazy part before the digits holds no digit, so the digits are the match's tail.
    size_t at = 0;
    while (at < match.size() && !IsAsciiDigit(match[at])) ++at;
    BetItem item;
    item.token = core::LowerAscii(std::string_view(match).substr(0, at));
    item.amount = ParseDigitRun(std::string_view(match).substr(at));
    item.sides = core::SidesOfToken(item.token);
    items.push_back(std::move(item));
    return true;
  });
  return items;
}

ItemVerdict CheckItems(const std::vector<BetItem>& items, HeldMainSides held,
                       const base::TableLimits& limits) {
  ItemVerdict verdict;
  auto refuse = [&](ItemRefusal why) {
    verdict.refusal = why;
    return verdict;
  };
  for (const BetItem& item : items) {
    if (item.amount < limits.min_stake) return refuse(ItemRefusal::kMinStake);
    if (item.sides.empty()) {
      verdict.unknown_token = true;
      continue;
    }
    const bool single = item.sides.size() == 1;
    if (single && item.sides[0] == core::Side::kBanker) {
      if (held.player) return refuse(ItemRefusal::kBothMainSides);
      if (item.amount > limits.banker_player_max) return refuse(ItemRefusal::kBankerMax);
    } else if (single && item.sides[0] == core::Side::kPlayer) {
      if (held.banker) return refuse(ItemRefusal::kBothMainSides);
      if (item.amount > limits.banker_player_max) return refuse(ItemRefusal::kPlayerMax);
    } else if (item.amount > limits.other_max) {
      return refuse(MaxRefusal(item.sides));
    }
    for (core::Side side : item.sides) verdict.stakes.push_back({side, item.amount});
  }
  return verdict;
}

}  // namespace tablebot::betting
