// The confirmation reply of a booked message: success header, one line per side with a
// stake, the new balance. Built from the URL-encoded fragments of the shared state, so
// the result goes straight into SendConfirmationReply; per message only the numbers are
// appended and the side tokens replaced by their percent-encoded emoji.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "betting/sides.h"
#include "base/shared_state.h"

namespace tablebot::betting {

// This message's stakes per side (a compound token counts its amount on each side).
// 64-bit so that no number of items can wrap a sum; a booked message always fits 32 bits.
struct SideTotals {
  std::array<int64_t, kSides.size()> by_side{};

  int64_t& operator[](Side side) { return by_side[static_cast<size_t>(side)]; }
  int64_t operator[](Side side) const { return by_side[static_cast<size_t>(side)]; }
  int64_t Total() const;
};

// The body lines, encoded, emoji applied: banker (only when no player stake), player
// (only when no banker stake), tie, banker pair, player pair, lucky 6 — each only when
// its total is above 0.
std::string ComposeConfirmationBody(const SideTotals& totals, const base::SharedState& state);

// The whole encoded reply: BetConfirmationHeader + body + balance line.
std::string ComposeConfirmation(const base::SharedState& state, const std::string& encoded_body,
                                int32_t new_balance);

}  // namespace tablebot::betting
