// The result table picture's caption: the game's result in words, so a member sees who won
// and why without reading the table: the winning sides, then each hand's cards and points.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <array>
#include <string>

namespace tablebot::settlement {

// "第G1局 结果：闲 庄对", then "庄：♥5 ♦4  9点" and "闲：♠10 ♣A ♥8  9点" on lines of their
// own. A hand with no recorded card has no line; a card that cannot be read shows as "?" and
// its hand no points. "" when the codes name no side (no result yet).
std::string ResultCaption(const std::string& game, const std::string& codes,
                          const std::array<std::string, 3>& banker_cards,
                          const std::array<std::string, 3>& player_cards);

}  // namespace tablebot::settlement
