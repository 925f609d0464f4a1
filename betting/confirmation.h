// The confirmation reply of a booked message: success header with the game, one line per
// side with a stake, the new balance. Built from URL-encoded pieces, so the result goes
// straight into SendConfirmationReply; per message only the numbers and the game are
// added and the side tokens replaced by their percent-encoded emoji.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "base/message_texts.h"
#include "core/sides.h"

namespace tablebot::betting {

// This message's stakes per side (a compound token counts its amount on each side).
// 64-bit so that no number of items can wrap a sum; a booked message always fits 32 bits.
struct SideTotals {
  std::array<int64_t, core::kSides.size()> by_side{};

  int64_t& operator[](core::Side side) { return by_side[static_cast<size_t>(side)]; }
  int64_t operator[](core::Side side) const { return by_side[static_cast<size_t>(side)]; }
  int64_t Total() const;
};

// The encoded pieces, made once.
struct ConfirmationTexts {
  std::array<std::string, core::kSides.size()> line_heads;  // by side, encoded, tokens unreplaced
  std::string balance_line_head;
  std::string strong_close;

  static ConfirmationTexts Prepare(const base::MessageTexts& texts);
};

// One side's line, encoded, emoji applied.
std::string ComposeSideLine(const ConfirmationTexts& texts, core::Side side, int64_t stake);

// The body lines, encoded, emoji applied: banker (only when no player stake), player
// (only when no banker stake), tie, banker pair, player pair, lucky 6 — each only when
// its total is above 0.
std::string ComposeConfirmationBody(const SideTotals& totals, const ConfirmationTexts& texts);

// The whole encoded reply: the game's header + body + balance line.
std::string ComposeConfirmation(const ConfirmationTexts& texts, const std::string& game,
                                const std::string& encoded_body, int32_t new_balance);
// The same reply around its balance, for a booking that learns the balance only inside its
// transaction: ComposeConfirmation(…, b) == first + std::to_string(b) + second.
std::pair<std::string, std::string> ConfirmationAroundBalance(const ConfirmationTexts& texts,
                                                              const std::string& game,
                                                              const std::string& encoded_body);

}  // namespace tablebot::betting
