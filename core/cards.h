// The cards of a game as the feed gives them: a suit letter (S, H, D, C) and a rank ("A"
// or "1", "2" to "10", "J", "Q", "K"; "11" to "13" read as J, Q, K), e.g. "H5", "S10",
// "CA". Baccarat points: an ace 1, two to nine their face value, ten and the faces 0; a
// hand's points are its cards' sum modulo 10.
//
// Plain functions: no threads, no I/O.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tablebot::core {

// The card's points; nullopt when the text is no card of the form above.
std::optional<int> CardPoints(std::string_view card);

// The points of a hand; "" entries (a card not dealt) are skipped. nullopt when no card
// was dealt or one of them cannot be read, so a hand is never shown with wrong points.
std::optional<int> HandPoints(std::span<const std::string> cards);

// The card for a reader: its suit as a symbol (♠ ♥ ♦ ♣) and its rank ("A", "2" ... "10",
// "J", "Q", "K"); "?" for a text that is no card (the feed's text is never shown as such).
std::string CardLabel(std::string_view card);

}  // namespace tablebot::core
