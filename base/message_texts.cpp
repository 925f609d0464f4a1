#include "base/message_texts.h"

#include "base/text_tools.h"

namespace tablebot::base {

MessageTexts PrepareMessageTexts(const TableLimits& limits) {
  const std::string min_stake = std::to_string(limits.min_stake);
  const std::string main_max = std::to_string(limits.banker_player_max);
  const std::string other_max = std::to_string(limits.other_max);
  auto refusal = [&](const char* text) {
    return UrlEncodeText(FillText(
        text,
        {{"min_stake", min_stake}, {"banker_player_max", main_max}, {"other_max", other_max}}));
  };
  MessageTexts t;
  t.limits = limits;
  t.please_bet = UrlEncodeText(texts::kPleaseBet);
  t.min_stake_refusal = refusal(texts::kMinStakeRefusal);
  t.both_main_sides_refusal = UrlEncodeText(texts::kBothMainSidesRefusal);
  t.banker_max_refusal = refusal(texts::kBankerMaxRefusal);
  t.player_max_refusal = refusal(texts::kPlayerMaxRefusal);
  t.tie_max_refusal = refusal(texts::kTieMaxRefusal);
  t.pair_max_refusal = refusal(texts::kPairMaxRefusal);
  t.sanbao_max_refusal = refusal(texts::kSanbaoMaxRefusal);
  t.lucky_six_max_refusal = refusal(texts::kLuckySixMaxRefusal);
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

std::string FillText(std::string_view text, std::initializer_list<TextField> fields) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find('{', at);
    if (open == std::string_view::npos) break;
    out.append(text, at, open - at);
    const TextField* match = nullptr;
    for (const TextField& f : fields) {
      const std::string_view rest = text.substr(open + 1);
      if (rest.size() > f.name.size() && rest.starts_with(f.name) && rest[f.name.size()] == '}') {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      out.push_back('{');
      at = open + 1;
      continue;
    }
    out.append(match->value);
    at = open + match->name.size() + 2;
  }
  if (at < text.size()) out.append(text, at);
  return out;
}

std::string BettingOpenNotice(const BettingOpenFields& fields) {
  return UrlEncodeText(
      FillText(texts::kBettingOpenNotice, {{"fire", texts::kFourFires},
                                           {"triangle", texts::kRedTriangle},
                                           {"game", fields.game},
                                           {"closing_time", fields.closing_time}}));
}

std::string ShuffleNotice() {
  return UrlEncodeText(FillText(texts::kShuffleNotice, {{"loudspeaker", texts::kLoudspeaker}}));
}

std::string DealerChangeNotice(const DealerChangeFields& fields) {
  const std::string id = std::to_string(fields.dealer_id);
  return UrlEncodeText(FillText(texts::kDealerChangeNotice, {{"loudspeaker", texts::kLoudspeaker},
                                                             {"name", EscapeHtml(fields.name)},
                                                             {"phone", EscapeHtml(fields.phone)},
                                                             {"dealer_id", id},
                                                             {"table_state", fields.table_state}}));
}

std::string CancelNoticeText(std::string_view game) {
  return FillText(texts::kCancelNotice, {{"game", EscapeHtml(game)}});
}

}  // namespace tablebot::base
