// The per-member table of a finished game: one row per member (by member id, so two
// members who share a name are two rows), the stakes on each side and their sum, under a
// header with the game and above a footer with the member count and the game's totals.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "settlement/result_picture.h"
#include "store/catalogue.h"

namespace tablebot::settlement {

// Wider names are cut to this many display units (a CJK character counts two) and end in
// "…", so a name always fits its column and is seen to be shortened.
inline constexpr int kNameUnits = 10;

// `name` as the table shows it: control characters become blanks, and a name wider than
// kNameUnits is cut at a character boundary and marked with "…".
std::string FitName(std::string_view name);

// The table of `members` (member ids, in the order they are listed) from every bet of the
// game in `bets`; a member's name is the one on their latest bet.
std::vector<TableRow> BuildMemberTable(const std::string& game,
                                       const std::vector<std::string>& members,
                                       const std::vector<store::BetRow>& bets);

// The rows as text, cells joined by a blank and rows by CR LF (for the log and tests).
std::string TableText(const std::vector<TableRow>& rows);

}  // namespace tablebot::settlement
