// The system's own message templates, as members see them once the placeholders are
// filled. "\r\n" is CR LF. The refusals' placeholders are six-letter lower-case tokens
// replaced after URL-encoding (see ReplaceAll and ApplySideEmoji in base/text_tools.h); the
// table's announcements name their fields in braces and are filled by FillText.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/table_limits.h"

namespace tablebot::base::texts {

inline constexpr const char* kPleaseBet = "请投注";

inline constexpr const char* kBalanceRefusal =
    "<strong>❌【投注失败】❌\r\n\r\n余额不足，请联系 aaaaaa 充值！</strong>\r\n";
inline constexpr const char* kClosedRefusal =
    "<strong>❌【投注失败】❌\r\n\r\n已封盘，请老板等待下一期</strong>";
// The item refusals name the table's limits: {min_stake}, {banker_player_max}, {other_max}
// (filled by PrepareMessageTexts).
inline constexpr const char* kMinStakeRefusal =
    "<strong>❌【投注失败】❌\r\n\r\n每局最低下注{min_stake}</strong>";
inline constexpr const char* kBankerMaxRefusal =
    "<strong>❌【投注失败】❌\r\n\r\n庄最大下注为：{banker_player_max}</strong>";
inline constexpr const char* kPlayerMaxRefusal =
    "<strong>❌【投注失败】❌\r\n\r\n闲最大下注为：{banker_player_max}</strong>";
inline constexpr const char* kPairMaxRefusal =
    "<strong>❌【投注失败】❌\r\n\r\n对子最大下注为：{other_max}</strong>\r\n";
inline constexpr const char* kLuckySixMaxRefusal =
    "<strong>❌【投注失败】❌\r\n\r\n幸运6最大下注为：{other_max}</strong>";
inline constexpr const char* kTieMaxRefusal =
    "<strong>❌【投注失败】❌\r\n\r\n和最大下注为{other_max}</strong>";
inline constexpr const char* kSanbaoMaxRefusal =
    "<strong>❌【投注失败】❌\r\n\r\n三宝最大下注为{other_max}</strong>";
inline constexpr const char* kBothMainSidesRefusal =
    "<strong>❌【投注失败】❌\r\n\r\n庄闲不能同时下注</strong>\r\n";
inline constexpr const char* kSideExposureRefusal =
    "<strong>❌【投注失败】❌\r\n\r\nzzzzzz单边下注:qqqqqq \r\n\r\nzzzzzz当前下注:kkkkkk\r\n\r\n"
    "xxxxxx当前下注:yyyyyy\r\n\r\n\r\n</strong>";
inline constexpr const char* kSideAllowanceRefusal =
    "<strong>❌【投注失败】❌\r\n\r\nzzzzzz当前允许下注:kkkkkk</strong>";
inline constexpr const char* kSideStakeRefusal =
    "<strong>❌【投注失败】❌\r\n\r\n单边下注:kkkkkk</strong>";
inline constexpr const char* kCustomerLimitRefusal =
    "<strong>❌【单客下注】❌\r\n\r\n单客下注:ssssss\r\n\r\n当前下注:dddddd\r\n</strong>";
// Plain text, sent with SendReplyText, for a message holding a token that is no bet.
inline constexpr const char* kUnknownTokenRefusal = "无法判断下注形态";

// Confirmation pieces (URL-encoded once by PrepareMessageTexts).
inline constexpr const char* kBalanceLineHead = "\r\n------------ \r\n余额：<strong>";
inline constexpr const char* kStrongClose = "</strong>";
inline constexpr const char* kConfirmationSuccess = "✅【投注成功】✅\r\n";

// Announcements. Fields in braces are filled by name (FillText) before the whole text is
// URL-encoded; a value is never searched for further fields.
inline constexpr const char* kBettingOpenNotice =
    "{fire}开始下注{fire}\r\n期号:{game}局\r\n封盘时间:{closing_time}\r\n请各位老板规范投注格式 "
    "下注格式：下注内容+下注金额，中间不要加空格或其他符号 [例如] 庄100 闲100 和100 庄对100 "
    "闲对100 {triangle}多段投注请用空格或/隔开 "
    "㊗️各位好运长虹，天路连连";
inline constexpr const char* kShuffleNotice =
    "<strong>{loudspeaker}【洗牌中......】{loudspeaker}\r\n\r\n当前游戏洗牌中.......\r\n\r\n"
    "请耐心等待.......\r\n</strong>";
inline constexpr const char* kDealerChangeNotice =
    "<strong>{loudspeaker}【更换荷官】{loudspeaker}\r\n\r\n荷官更换:{name}\r\n\r\n荷官电话:{phone}"
    "\r\n\r\n荷官编号:{dealer_id}\r\n\r\n游戏状态:{table_state}\r\n</strong>";
inline constexpr const char* kCancelNotice =
    "<strong>第{game}局已取消，本局下注已全部退回</strong>";

inline constexpr const char* kFourFires = "🔥🔥🔥🔥";
inline constexpr const char* kLoudspeaker = "📢";
inline constexpr const char* kRedTriangle = "🔺";

}  // namespace tablebot::base::texts

namespace tablebot::base {

// The texts that never change while the bot runs, URL-encoded once at start (the
// window-created step) and then only read: every thread may hold a const reference.
struct MessageTexts {
  TableLimits limits;      // the limits the item refusals below name
  std::string please_bet;  // the betting prompt's text
  // Refusals sent with SendReplyEncoded.
  std::string min_stake_refusal;
  std::string both_main_sides_refusal;
  std::string banker_max_refusal;
  std::string player_max_refusal;
  std::string tie_max_refusal;
  std::string pair_max_refusal;
  std::string sanbao_max_refusal;
  std::string lucky_six_max_refusal;
  std::string closed_refusal;
  // Readable, sent with SendReplyText (it is combined with other refusals of a message).
  std::string both_main_sides_refusal_text;
  // Confirmation pieces.
  std::string balance_line_head;
  std::string strong_close;
};

// The texts for a table with these limits; with the default limits every refusal reads
// as it always has.
MessageTexts PrepareMessageTexts(const TableLimits& limits = {});

// The bet confirmation's header for one game, URL-encoded.
std::string ConfirmationHeader(const std::string& game);

// One named field of a template: "{name}" in the template becomes `value`.
struct TextField {
  std::string_view name;
  std::string_view value;
};

// `text` with every "{name}" of `fields` replaced by its value, in one pass from the left:
// a value is copied as it is, never searched for fields itself. A brace that opens no
// listed field is kept. Pure.
std::string FillText(std::string_view text, std::initializer_list<TextField> fields);

// The table's announcements, filled and URL-encoded, ready for SendGroupAnnouncement or
// SendBettingOpen. Values from the feed are HTML-escaped where they reach the group as
// markup (the dealer's name and phone, the game number of a cancel notice). Pure.
struct BettingOpenFields {
  std::string_view game;
  std::string_view closing_time;  // local time, "%Y-%m-%d %H:%M:%S"
};
std::string BettingOpenNotice(const BettingOpenFields& fields);
std::string ShuffleNotice();
struct DealerChangeFields {
  std::string_view name;
  std::string_view phone;
  int32_t dealer_id = 0;
  std::string_view table_state;  // the table state's name; "" for an unknown code
};
std::string DealerChangeNotice(const DealerChangeFields& fields);
// The group's line for a cancelled game, before encoding.
std::string CancelNoticeText(std::string_view game);

}  // namespace tablebot::base
