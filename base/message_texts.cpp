#include "base/message_texts.h"

#include "base/text_tools.h"

namespace tablebot::base {

MessageTexts PrepareMessageTexts() {
  MessageTexts t;
  t.please_bet = UrlEncodeText(texts::kPleaseBet);
  t.min_stake_refusal = UrlEncodeText(texts::kMinStakeRefusal);
  t.both_main_sides_refusal = UrlEncodeText(texts::kBothMainSidesRefusal);
  t.banker_max_refusal = UrlEncodeText(texts::kBankerMaxRefusal);
  t.player_max_refusal = UrlEncodeText(texts::kPlayerMaxRefusal);
  t.tie_max_refusal = UrlEncodeText(texts::kTieMaxRefusal);
  t.pair_max_refusal = UrlEncodeText(texts::kPairMaxRefusal);
  t.sanbao_max_refusal = UrlEncodeText(texts::kSanbaoMaxRefusal);
  t.lucky_six_max_refusal = UrlEncodeText(texts::kLuckySixMaxRefusal);
  t.closed_refusal = UrlEncodeText(texts::kClosedRefusal);
  t.both_main_sides_refusal_text = texts::kBothMainSidesRefusal;
  t.balance_line_head = UrlEncodeText(texts::kBalanceLineHead);
  t.strong_close = UrlEncodeText(texts::kStrongClose);
  return t;
}

std::string ConfirmationHeader(const std::string& game) {
  return UrlEncodeText(std::string("<strong>") + texts::kConfirmationSuccess + "</strong>" +
                       "<strong>" + "第" + EscapeHtml(game) + "局" + "</strong>" + "\r\n" +
                       "下注内容 " + "\r\n" + "------------ ");
}

}  // namespace tablebot::base
