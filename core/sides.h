// The bet sides, described once: what members type, what is stored in `fangwei`, the odds
// stored in `peilv`, the feed's result code, the name announced with a result (and used in
// the result photo's key), the confirmation line and the member table's column. Every part
// that reads or writes a side takes its values from here.
//
// Pure data and lookups; safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tablebot::core {

enum class Side { kBanker, kPlayer, kTie, kBankerPair, kPlayerPair, kLuckySix };

struct SideInfo {
  Side side;
  std::string_view fangwei;      // stored side text
  double odds;                   // stored in peilv
  std::string_view result_code;  // the feed's code for this side in a Result
  std::string_view result_name;  // as announced; the result photo's key is built from these
  // The confirmation's line for this side, before URL-encoding; the side tokens
  // ("zzzzzz" ...) become their emoji after encoding.
  std::string_view line_head;
  std::string_view table_column;  // the member table's placeholder for this side's stakes
};

// In enum order, which is also the order of the confirmation lines and the table columns.
inline constexpr std::array<SideInfo, 6> kSides = {{
    {Side::kBanker, "庄", 0.95, "1", "庄", "\r\n<strong>zzzzzz庄         ", "{庄}"},
    {Side::kPlayer, "闲", 1, "2", "闲", "\r\n<strong>xxxxxx闲        ", "{闲}"},
    {Side::kTie, "和", 8, "3", "和", "\r\n<strong>hhhhhh和        ", "{和}"},
    {Side::kBankerPair, "庄对", 11, "4", "庄对", "\r\n<strong>zdzdzd庄对     ", "{庄对}"},
    {Side::kPlayerPair, "闲对", 11, "5", "闲对", "\r\n<strong>xdxdxd闲对     ", "{闲对}"},
    // Lucky 6 is stored as the Latin letter, not as "幸运6".
    {Side::kLuckySix, "l", 12, "6", "幸运6", "\r\n<strong>6\xEF\xB8\x8F\xE2\x83\xA3幸运     ",
     "{幸运6}"},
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

// The side of a feed result code ("1" to "6"); nullopt for any other text.
std::optional<Side> SideOfResultCode(std::string_view code);

// The side announced as `name` ("庄", "闲", "和", "庄对", "闲对", "幸运6").
std::optional<Side> SideOfResultName(std::string_view name);

}  // namespace tablebot::core
