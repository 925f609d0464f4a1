// The table's stake limits: the smallest stake of one item and the largest on banker or
// player and on every other side. Read from the settings ([limits]); the bet checks and
// their refusal texts both take them from here, so the numbers a member reads are the
// numbers the checks apply.
#pragma once

#include <cstdint>

namespace tablebot::base {

struct TableLimits {
  int min_stake = 100;
  int banker_player_max = 50000;  // banker, player
  int other_max = 5000;           // tie, pairs, sanbao, lucky 6
};

}  // namespace tablebot::base
