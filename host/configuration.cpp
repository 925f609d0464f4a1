#include "host/configuration.h"

#include "base/message_texts.h"
#include "base/text_tools.h"
#include "telegram/encoding.h"

namespace tablebot::host {

namespace {

// A settings value as a JSON string (the links come from the operator's settings file).
std::string JsonString(const std::string& value) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string DefaultInlineKeyboardJson(const MediaSettings& media) {
  return "{\"inline_keyboard\":[[{\"text\": \"查询余额\", \"callback_data\": \"CXYE\"},"
         "{\"text\": \"最近投注\", \"callback_data\": \"ZJTZ\"},"
         "{\"text\": \"观看直播\", \"url\": " +
         JsonString(media.live_stream_url) +
         "}],"
         "[{\"text\": \"Brannoc唯一上下分群\", \"url\": " +
         JsonString(media.deposit_group_url) + "}]]}";
}

void PrepareMessageTexts(SharedState& state, const Settings& settings) {
  using telegram::UrlEncodeText;
  state.BettingClosed = 1;
  state.WaitOver = 1;

  state.PleaseBetText.Set(UrlEncodeText(texts::kPleaseBet));

  state.MinStakeRefusalEncoded.Set(UrlEncodeText(texts::kMinStakeRefusal));
  state.BothMainSidesRefusalEncoded.Set(UrlEncodeText(texts::kBothMainSidesRefusal));
  state.BankerMaxRefusalEncoded.Set(UrlEncodeText(texts::kBankerMaxRefusal));
  state.PlayerMaxRefusalEncoded.Set(UrlEncodeText(texts::kPlayerMaxRefusal));
  state.TieMaxRefusalEncoded.Set(UrlEncodeText(texts::kTieMaxRefusal));
  state.PairMaxRefusalEncoded.Set(UrlEncodeText(texts::kPairMaxRefusal));
  state.SanbaoMaxRefusalEncoded.Set(UrlEncodeText(texts::kSanbaoMaxRefusal));
  state.LuckySixMaxRefusalEncoded.Set(UrlEncodeText(texts::kLuckySixMaxRefusal));
  state.ClosedRefusalEncoded.Set(UrlEncodeText(texts::kClosedRefusal));
  state.InlineKeyboardJson.Set(UrlEncodeText(DefaultInlineKeyboardJson(settings.media)));
  state.BothMainSidesRefusal.Set(texts::kBothMainSidesRefusal);

  // Readable: SendReplyText encodes it; LoadConfiguration puts the contact in.
  state.BalanceRefusal.Set(texts::kBalanceRefusal);

  state.BalanceLineHead.Set(UrlEncodeText(texts::kBalanceLineHead));
  state.StrongClose.Set(UrlEncodeText(texts::kStrongClose));
  state.BankerLineHead.Set(UrlEncodeText(texts::kBankerLineHead));
  state.PlayerLineHead.Set(UrlEncodeText(texts::kPlayerLineHead));
  state.TieLineHead.Set(UrlEncodeText(texts::kTieLineHead));
  state.BankerPairLineHead.Set(UrlEncodeText(texts::kBankerPairLineHead));
  state.PlayerPairLineHead.Set(UrlEncodeText(texts::kPlayerPairLineHead));
  state.LuckySixLineHead.Set(UrlEncodeText(texts::kLuckySixLineHead));
}

bool LoadConfiguration(store::Database& db, store::Catalogue& catalogue, SharedState& state,
                       const Settings& settings, OperatorLog& log) {
  // ConnectPool has logged the one line naming the server when it made no connection.
  if (db.ConnectPool(settings.database) <= 0) return false;

  std::optional<store::ResultSet> row = catalogue.ReadConfigRow();
  if (row) {
    if (!row->HasRow()) log.AppendLog("配置表 pz_info 没有数据行，配置按空值载入");
    const std::string fuzhushuru = row->ColumnText("fuzhushuru");
    state.InlineKeyboardJson.Set(row->ColumnText("anniuyangshi"));  // placed in URLs as stored
    // cishuxianzhi and fengpanjinyan are part of the row but nothing uses them.
    state.Kefu1.Set(row->ColumnText("kefu1"));
    state.Kefu2.Set(row->ColumnText("kefu2"));
    state.ShangXiaFenGongQun.Set(row->ColumnText("shangxiafengongqun"));
    state.Usdt.Set(row->ColumnText("usdt"));
    state.HuiWangZhangHu.Set(row->ColumnText("huiwangzhanghu"));
    state.HuiWangHuMing.Set(row->ColumnText("huiwanghuming"));
    state.SingleMemberLimit = row->ColumnInt("dankexiazhu");
    state.SingleSideLimit = row->ColumnInt("danbianxiazhu");
    state.FeedUrl.Set(row->ColumnText("wsUrl"));
    state.FeedToken.Set(row->ColumnText("wsToken"));
    state.ReplyKeyboardJson.Set(ApplySideEmoji(telegram::UrlEncodeText(fuzhushuru)));
  }
  // Without a row read the reply keyboard keeps its value (empty on the first load).

  // Built from the template each time, so a second load cannot leave an old contact.
  state.BalanceRefusal.Set(ReplaceAll(texts::kBalanceRefusal, "aaaaaa", state.Kefu1.Get()));
  return true;
}

}  // namespace tablebot::host
