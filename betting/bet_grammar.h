// The bet grammar: what a member's text means, before anything is read or booked.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/table_limits.h"
#include "core/sides.h"

namespace tablebot::betting {

// One item of a message: a token and the amount typed after it.
struct BetItem {
  std::string token;                  // ASCII lower-cased
  int32_t amount = 0;                 // saturates at the int32 maximum
  std::span<const core::Side> sides;  // the sides the token places; empty: no bet token
};

// Full-width forms read as ASCII ("庄１００" is "庄100", the ideographic space a space),
// spaces and "/" removed (the betting-open notice tells members to separate several bets
// with a space or "/"), then every shortest run that ends in a digit run is one item: the
// text before the digits is the token, the digits the amount. Text after the last digit is
// ignored, and an item never spans a line break. No item at all: the text holds no bet.
std::vector<BetItem> ParseBetItems(std::string_view text);

// Why the items of a message are refused, in the order the checks run.
enum class ItemRefusal {
  kMinStake,       // an amount below the minimum stake
  kBothMainSides,  // banker and player in the same game
  kBankerMax,
  kPlayerMax,
  kTieMax,
  kPairMax,
  kSanbaoMax,
  kLuckySixMax,
};

// The member's stakes so far in the game, as far as the item checks need them.
struct HeldMainSides {
  bool banker = false;
  bool player = false;
};

// One side's stake placed by one item.
struct PlacedStake {
  core::Side side;
  int32_t stake = 0;
};

struct ItemVerdict {
  std::optional<ItemRefusal> refusal;  // the first refusal; the message ends there
  bool unknown_token = false;          // an item whose token is no bet (skipped)
  std::vector<PlacedStake> stakes;     // every side each accepted item places, in order
};

// The item checks, item by item in message order: the minimum stake, banker and player
// together (with what the member already holds in the game), and each item's maximum.
ItemVerdict CheckItems(const std::vector<BetItem>& items, HeldMainSides held,
                       const base::TableLimits& limits);

}  // namespace tablebot::betting
