#include "base/message_texts.h"

#include <gtest/gtest.h>

#include "base/text_tools.h"

namespace tablebot::base {
namespace {

TEST(FillText, FieldsAreFilledOnceByName) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"{a}-{b}-{a}", "x-{b}-x"},  // a field not listed stays as written
      {"{a", "{a"},                // no closing brace
      {"{{a}}", "{x}"},            // the first brace opens no field
      {"{ab}{a}", "{ab}x"},        // a name is matched whole
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FillText(c.text, {{"a", "x"}}), c.want) << c.text;
  }
  // A value is copied as it is, never searched for fields itself.
  EXPECT_EQ(FillText("{name}/{id}", {{"name", "{id} David"}, {"id", "42"}}), "{id} David/42");
}

// The announcements as members receive them, byte for byte.
TEST(TableAnnouncements, FilledAndEncoded) {
  EXPECT_EQ(BettingOpenNotice({.game = "GB1001", .closing_time = "2024-06-10 14:13:20"}),
            UrlEncodeText("🔥🔥🔥🔥开始下注🔥🔥🔥🔥\r\n期号:GB1001局\r\n封盘时间:2024-06-10 14:13:20\r\n"
                          "请各位老板规范投注格式 下注格式：下注内容+下注金额，中间不要加空格或其"
                          "他符号 [例如] 庄100 闲100 和100 庄对100 闲对100 🔺多段投注请用空格或/"
                          "隔开 ㊗️各位好运长虹，天路连连"));
  EXPECT_EQ(ShuffleNotice(),
            UrlEncodeText("<strong>📢【洗牌中......】📢\r\n\r\n当前游戏洗牌中.......\r\n\r\n请耐心等"
                          "待.......\r\n</strong>"));
  // Values from the feed are escaped, and a name holding "id" or "phone" keeps it.
  EXPECT_EQ(
      DealerChangeNotice(
          {.name = "David <b>", .phone = "1&2", .dealer_id = 42, .table_state = "请投注"}),
      UrlEncodeText("<strong>📢【更换荷官】📢\r\n\r\n荷官更换:David &lt;b&gt;\r\n\r\n荷官电话:1&amp;"
                    "2\r\n\r\n荷官编号:42\r\n\r\n游戏状态:请投注\r\n</strong>"));
  EXPECT_EQ(CancelNoticeText("G<1>"), "<strong>第G&lt;1&gt;局已取消，本局下注已全部退回</strong>");
}

}  // namespace
}  // namespace tablebot::base
