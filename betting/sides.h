// The bet sides: what members type, what is stored in `fangwei`, and the odds stored in
// `peilv`. Every part that reads or writes a side takes its values from here.
//
// Pure data and lookups; safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tablebot::betting {

enum class Side { kBanker, kPlayer, kTie, kBankerPair, kPlayerPair, kLuckySix };

struct SideInfo {
  Side side;
  std::string_view fangwei;  // stored side text
  double odds;               // stored in peilv
};

inline constexpr std::array<SideInfo, 6> kSides = {{
    {Side::kBanker, "庄", 0.95},
    {Side::kPlayer, "闲", 1},
    {Side::kTie, "和", 8},
    {Side::kBankerPair, "庄对", 11},
    {Side::kPlayerPair, "闲对", 11},
    // Lucky 6 is stored as the Latin letter, not as "幸运6".
    {Side::kLuckySix, "l", 12},
}};

inline constexpr std::array<std::string_view, 15> kBetTokens = {
    "z", "x", "l", "h", "d", "庄", "闲", "和", "对子", "zd", "xd", "sb", "庄对", "闲对", "三宝"};

const SideInfo& InfoOf(Side side);

// The sides a token places, in booking order; empty when the token is none of the
// fifteen. The token must already be lower-cased (LowerAscii); Chinese tokens are
// compared as typed. "d"/"对子" place banker pair then player pair; "sb"/"三宝" banker
// pair, player pair, tie.
std::span<const Side> SidesOfToken(std::string_view token);

// A-Z turned into a-z; every other byte (so every UTF-8 sequence) unchanged.
std::string LowerAscii(std::string_view text);

// The side whose stored text is exactly `fangwei` ("庄", "闲", "和", "庄对", "闲对", "l").
std::optional<Side> SideOfFangwei(std::string_view fangwei);

}  // namespace tablebot::betting
