#include "core/result_photo_keys.h"

namespace tablebot::core {

const std::vector<PhotoKey>& PhotoKeys() {
  static const std::vector<PhotoKey> keys = {
      {"photo_banker", "庄 "},
      {"photo_banker_banker_pair", "庄 庄对 "},
      {"photo_banker_player_pair", "庄 闲对 "},
      {"photo_banker_both_pairs", "庄 庄对 闲对 "},
      {"photo_player", "闲 "},
      {"photo_player_banker_pair", "闲 庄对 "},
      {"photo_player_player_pair", "闲 闲对 "},
      {"photo_player_both_pairs", "闲 庄对 闲对 "},
      {"photo_tie", "和 "},
      {"photo_tie_banker_pair", "和 庄对 "},
      {"photo_tie_player_pair", "和 闲对 "},
      {"photo_tie_both_pairs", "和 庄对 闲对 "},
      {"photo_lucky6_two_cards", "庄 幸运6 "},
      {"photo_lucky6_three_cards", "庄 幸运6 |3"},
      {"photo_lucky6_banker_pair_two_cards", "庄 庄对 幸运6 "},
      {"photo_lucky6_banker_pair_three_cards", "庄 庄对 幸运6 |3"},
      {"photo_lucky6_player_pair_two_cards", "庄 闲对 幸运6 "},
      {"photo_lucky6_player_pair_three_cards", "庄 闲对 幸运6 |3"},
      {"photo_lucky6_both_pairs_two_cards", "庄 庄对 闲对 幸运6 "},
      {"photo_lucky6_both_pairs_three_cards", "庄 庄对 闲对 幸运6 |3"},
  };
  return keys;
}

}  // namespace tablebot::core
