// The inline buttons' answers against the real store and the Bot API stand-in.
#include "betting/button_answers.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/betting/betting_world.h"

namespace tablebot::testing {
namespace {

using betting::ButtonAnswer;
using betting::ButtonAnswers;
using telegram::ButtonPress;

constexpr int64_t kGroupNumber = -1001234567890;
constexpr const char* kMember = "1001";

ButtonPress Press(const std::string& data, const std::string& member = kMember,
                  int64_t chat = kGroupNumber) {
  return ButtonPress{"4382bfdwdsb323b2d9", data, member, "Alice", chat};
}

class ButtonAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = std::make_unique<BettingWorld>("button_answers");
    ASSERT_TRUE(SeedMember(world_->db_settings, kMember, "1234.50"));
    base::Settings settings;
    settings.telegram = world_->telegram;
    answers_ =
        std::make_unique<ButtonAnswers>(*world_->catalogue, *world_->bot, settings, world_->log);
  }
  void TearDown() override { answers_.reset(); }

  // A stored bet of kMember in `game`, whose game row is in `state`, paid `peifu` or not.
  void StoreBet(const std::string& game, const std::string& state, const std::string& side,
                int stake, const char* peifu) {
    ASSERT_TRUE(ExecSql(world_->db_settings, "insert into game (ju, state) select " +
                                                 SqlLiteral(game) + "," + SqlLiteral(state) +
                                                 " from dual where not exists (select 1 from " +
                                                 "game where ju=" + SqlLiteral(game) + ")"));
    ASSERT_TRUE(ExecSql(world_->db_settings,
                        "insert into play (userid,name,ju,fangwei,jine,time,peilv,zhuangtai,peifu) "
                        "values (" +
                            SqlLiteral(kMember) + ",'Alice'," + SqlLiteral(game) + "," +
                            SqlLiteral(side) + "," + std::to_string(stake) + ",now(),1,'0'," +
                            peifu + ")"));
  }

  std::unique_ptr<BettingWorld> world_;
  std::unique_ptr<ButtonAnswers> answers_;
};

TEST_F(ButtonAnswersTest, MembersSeeTheirOwnDataOthersOnlyAStoppedSpinner) {
  StoreBet("G1", store::kGameSettled, "庄", 100, "95");
  StoreBet("G2", store::kGameSettled, "闲", 200, "NULL");
  StoreBet("G3", store::kGameCancelled, "l", 50, "0");
  StoreBet("G4", store::kGameOpen, "和", 10, "NULL");
  struct Case {
    const char* what;
    ButtonPress press;
    std::string standing;  // scripted getChatMember answer; "" = the stand-in's "member"
    ButtonAnswer expected;
  };
  const std::string left = BotApiStandin::OkJson("{\"user\":{\"id\":1001},\"status\":\"left\"}");
  const Case cases[] = {
      {"balance, by its integer part", Press("CXYE"), "", {"余额：1234", true}},
      {"recent bets, newest first",
       Press("ZJTZ"),
       "",
       {"最近投注\n第G4局 和 10 待开奖\n第G3局 幸运6 50 已退回\n第G2局 闲 200 输\n"
        "第G1局 庄 100 赢 +95",
        true}},
      {"a member without a row or bets", Press("CXYE", "1002"), "", {"余额：0", true}},
      {"no bets yet", Press("ZJTZ", "1002"), "", {betting::kNoBetsAnswer, true}},
      {"unknown data", Press("XYZ"), "", {"", false}},
      {"another chat", Press("CXYE", kMember, -1009999999999), "", {betting::kMembersOnlyAnswer}},
      {"not in the group", Press("CXYE"), left, {betting::kMembersOnlyAnswer}},
      {"Telegram does not know the presser",
       Press("ZJTZ"),
       BotApiStandin::ErrorJson(400, "Bad Request: user not found"),
       {betting::kMembersOnlyAnswer}},
      {"Telegram cannot say",
       Press("CXYE"),
       BotApiStandin::ErrorJson(502, "Bad Gateway"),
       {betting::kLookupFailedAnswer}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world_->standin->Clear();
    if (!c.standing.empty()) world_->standin->PushAnswer("getChatMember", c.standing);
    const ButtonAnswer answer = answers_->AnswerFor(c.press);
    EXPECT_EQ(answer.text, c.expected.text);
    EXPECT_EQ(answer.show_alert, c.expected.show_alert);
  }
}

// The roads button posts the shoe's roads for a member only; the typed word, which comes
// from the group itself, needs no membership check and has no query to answer.
TEST_F(ButtonAnswersTest, TheRoadsButtonAndWordPostTheRoadsForMembers) {
  std::atomic<int> posted{0};
  base::Settings settings;
  settings.telegram = world_->telegram;
  answers_ = std::make_unique<ButtonAnswers>(*world_->catalogue, *world_->bot, settings,
                                             world_->log, [&posted] { ++posted; });
  const std::string left = BotApiStandin::OkJson("{\"user\":{\"id\":1001},\"status\":\"left\"}");
  EXPECT_EQ(answers_->AnswerFor(Press("LUDAN")).text, "");
  EXPECT_EQ(posted.load(), 1);
  world_->standin->PushAnswer("getChatMember", left);
  EXPECT_EQ(answers_->AnswerFor(Press("LUDAN")).text, betting::kMembersOnlyAnswer);
  EXPECT_EQ(posted.load(), 1);

  world_->standin->Clear();
  ButtonPress typed = Press("LUDAN");
  typed.query_id.clear();
  typed.typed = true;
  EXPECT_EQ(answers_->AnswerFor(typed).text, "");
  EXPECT_EQ(posted.load(), 2);
  EXPECT_TRUE(world_->standin->RequestsFor("getChatMember").empty());
}

TEST_F(ButtonAnswersTest, APressIsAnsweredFromTheAnsweringThread) {
  answers_->HandleButtonPress(Press("CXYE"));
  answers_->HandleButtonPress(Press("XYZ"));
  ASSERT_TRUE(world_->standin->WaitForRequests("answerCallbackQuery", 2));
  const auto sent = world_->standin->RequestsFor("answerCallbackQuery");
  EXPECT_EQ(sent[0].Param("callback_query_id"), "4382bfdwdsb323b2d9");
  EXPECT_EQ(sent[0].Param("text"), "余额：1234");
  EXPECT_EQ(sent[0].Param("show_alert"), "true");
  EXPECT_FALSE(sent[1].HasParam("text")) << "an unknown button only stops its spinner";
  EXPECT_TRUE(world_->standin->RequestsFor("sendMessage").empty()) << "nothing in the group";
}

TEST(RecentBetsTextTest, KeepsWholeLinesWithinTelegramsLimit) {
  std::vector<store::MemberBetRow> bets;
  for (int i = 0; i < 10; ++i) {
    bets.push_back({"G" + std::string(40, '0' + i), "庄", 100, std::nullopt, store::kGameOpen});
  }
  const std::string text = betting::RecentBetsText(bets);
  EXPECT_EQ(text.rfind("最近投注", 0), 0u);
  // 4 + 3 lines of 54 units fit in 200; a fourth would not.
  EXPECT_NE(text.find("G" + std::string(40, '2')), std::string::npos);
  EXPECT_EQ(text.find("G" + std::string(40, '3')), std::string::npos);
  EXPECT_TRUE(text.ends_with("待开奖")) << "no line is cut";
}

}  // namespace
}  // namespace tablebot::testing
