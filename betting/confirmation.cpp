#include "betting/confirmation.h"

#include "base/text_tools.h"

namespace tablebot::betting {

int64_t SideTotals::Total() const {
  int64_t total = 0;
  for (int64_t value : by_side) total += value;
  return total;
}

ConfirmationTexts ConfirmationTexts::Prepare(const base::MessageTexts& texts) {
  ConfirmationTexts prepared;
  for (const core::SideInfo& info : core::kSides) {
    prepared.line_heads[static_cast<size_t>(info.side)] = base::UrlEncodeText(info.line_head);
  }
  prepared.balance_line_head = texts.balance_line_head;
  prepared.strong_close = texts.strong_close;
  return prepared;
}

std::string ComposeSideLine(const ConfirmationTexts& texts, core::Side side, int64_t stake) {
  return base::ApplySideEmoji(texts.line_heads[static_cast<size_t>(side)] + std::to_string(stake) +
                              texts.strong_close);
}

std::string ComposeConfirmationBody(const SideTotals& totals, const ConfirmationTexts& texts) {
  std::string body;
  for (const core::SideInfo& info : core::kSides) {
    // Banker and player are never confirmed together (such a message is refused).
    if (info.side == core::Side::kBanker && totals[core::Side::kPlayer] != 0) continue;
    if (info.side == core::Side::kPlayer && totals[core::Side::kBanker] != 0) continue;
    if (totals[info.side] > 0) body += ComposeSideLine(texts, info.side, totals[info.side]);
  }
  return body;
}

std::string ComposeConfirmation(const ConfirmationTexts& texts, const std::string& game,
                                const std::string& encoded_body, int32_t new_balance) {
  auto [before, after] = ConfirmationAroundBalance(texts, game, encoded_body);
  return before + std::to_string(new_balance) + after;
}

std::pair<std::string, std::string> ConfirmationAroundBalance(const ConfirmationTexts& texts,
                                                              const std::string& game,
                                                              const std::string& encoded_body) {
  return {base::ConfirmationHeader(game) + encoded_body + texts.balance_line_head,
          texts.strong_close};
}

}  // namespace tablebot::betting
