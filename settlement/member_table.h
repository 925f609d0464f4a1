// The per-member table of a finished game: one row per member (by member id, so two
// members who share a name are two rows), the stakes on each side and their sum, under a
// header with the game and above a footer with the member count and the game's totals.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sides.h"
#include "settlement/result_picture.h"
#include "store/catalogue.h"

namespace tablebot::settlement {

// Wider names are cut to this many display units (a CJK character counts two) and end in
// "…", so a name always fits its column and is seen to be shortened.
inline constexpr int kNameUnits = 10;

// `name` as the table shows it: control characters become blanks, and a name wider than
// kNameUnits is cut at a character boundary and marked with "…".
std::string FitName(std::string_view name);

// The sides that won, from the game's result codes ("2,4"); all false before a result.
using WonSides = std::array<bool, core::kSides.size()>;
WonSides WonSidesOf(const std::string& codes);

// The table's columns of the sides that won, for DrawResultTable.
WinningColumns WinningColumnsOf(const WonSides& won);

// The table of `members` (member ids, in the order they are listed) from every bet of the
// game in `bets`; a member's name is the one on their latest bet. With `won` (the result
// is known) each row ends in the member's result of the game, header "输赢": the payouts of
// their paid bets less the stakes of their bets on sides that lost ("+95", "-100", "0");
// a bet on a winning side that is not paid yet counts in neither.
std::vector<TableRow> BuildMemberTable(const std::string& game,
                                       const std::vector<std::string>& members,
                                       const std::vector<store::BetRow>& bets,
                                       const std::optional<WonSides>& won = std::nullopt);

// The rows as text, cells joined by a blank and rows by CR LF (for the log and tests); an
// empty result cell is left out.
std::string TableText(const std::vector<TableRow>& rows);

}  // namespace tablebot::settlement
