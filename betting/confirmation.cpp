#include "betting/confirmation.h"

#include "base/text_tools.h"

namespace tablebot::betting {

int64_t SideTotals::Total() const {
  int64_t total = 0;
  for (int64_t value : by_side) total += value;
  return total;
}

std::string ComposeConfirmationBody(const SideTotals& totals, const base::SharedState& state) {
  const std::string close = state.StrongClose.Get();
  std::string body;
  auto line = [&](const base::SharedText& head, Side side) {
    if (totals[side] > 0) body += head.Get() + std::to_string(totals[side]) + close;
  };
  if (totals[Side::kPlayer] == 0) line(state.BankerLineHead, Side::kBanker);
  if (totals[Side::kBanker] == 0) line(state.PlayerLineHead, Side::kPlayer);
  line(state.TieLineHead, Side::kTie);
  line(state.BankerPairLineHead, Side::kBankerPair);
  line(state.PlayerPairLineHead, Side::kPlayerPair);
  line(state.LuckySixLineHead, Side::kLuckySix);
  return base::ApplySideEmoji(body);
}

std::string ComposeConfirmation(const base::SharedState& state, const std::string& encoded_body,
                                int32_t new_balance) {
  return state.BetConfirmationHeader.Get() + encoded_body + state.BalanceLineHead.Get() +
         std::to_string(new_balance) + state.StrongClose.Get();
}

}  // namespace tablebot::betting
