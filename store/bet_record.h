// One pending bet, carried from validation to booking (BetRecord). It lives with the
// store, which books it; the betting feature builds it.
#pragma once

#include <cstdint>
#include <string>

namespace tablebot::store {

struct BetRecord {
  std::string game_number;  // ju
  std::string member_id;    // userid, decimal Telegram user id
  int32_t stake = 0;        // jine
  std::string side;         // fangwei: "庄", "闲", "和", "庄对", "闲对" or "l"
  double odds = 0;          // peilv
  std::string member_name;  // name
};

}  // namespace tablebot::store
