// Typed bets end to end: message → refusal reply, or rows, money and the confirmation.
#include "betting/bet_handler.h"

#include <gtest/gtest.h>

#include "tests/betting/betting_world.h"

namespace tablebot::testing {
namespace {

namespace t = base::texts;

// The item refusals at the default limits, byte for byte as members have always read them.
constexpr const char* kMinStakeRefusal = "<strong>❌【投注失败】❌\r\n\r\n每局最低下注100</strong>";
constexpr const char* kBankerMaxRefusal =
    "<strong>❌【投注失败】❌\r\n\r\n庄最大下注为：50000</strong>";
constexpr const char* kPlayerMaxRefusal =
    "<strong>❌【投注失败】❌\r\n\r\n闲最大下注为：50000</strong>";
constexpr const char* kPairMaxRefusal =
    "<strong>❌【投注失败】❌\r\n\r\n对子最大下注为：5000</strong>\r\n";
constexpr const char* kLuckySixMaxRefusal =
    "<strong>❌【投注失败】❌\r\n\r\n幸运6最大下注为：5000</strong>";
constexpr const char* kTieMaxRefusal = "<strong>❌【投注失败】❌\r\n\r\n和最大下注为5000</strong>";
constexpr const char* kSanbaoMaxRefusal =
    "<strong>❌【投注失败】❌\r\n\r\n三宝最大下注为5000</strong>";

constexpr const char* kSelf = "self";  // stands for the betting member in StoredBet

struct StoredBet {
  std::string member;
  std::string side;
  int stake;
  std::string game;  // "" : the case's game
};

struct Row {
  std::string side;
  int stake;
  std::string odds;
};

struct MessageCase {
  std::string name;
  std::string text;
  long long balance = 100000;          // -1: the member has no row
  int side_limit = 100000;             // the side limit in force
  int configured_side_limit = 100000;  // danbianxiazhu in pz_info
  int member_limit = 1000000;
  std::vector<StoredBet> stored;
  std::string reply;               // the decoded refusal; "" when none is expected
  std::vector<std::string> lines;  // confirmation lines when the message is booked
  std::vector<Row> rows;           // rows this message stores, in order
  int limit_after = 0;             // expected side limit afterwards; 0: unchanged
};

std::string Exposure(const std::string& side, int limit, int sum, const std::string& other,
                     int other_sum) {
  return "<strong>❌【投注失败】❌\r\n\r\n" + side + "单边下注:" + std::to_string(limit) +
         " \r\n\r\n" + side + "当前下注:" + std::to_string(sum) + "\r\n\r\n" + other +
         "当前下注:" + std::to_string(other_sum) + "\r\n\r\n\r\n</strong>";
}
std::string Allowance(const std::string& side, int allowed) {
  return "<strong>❌【投注失败】❌\r\n\r\n" + side + "当前允许下注:" + std::to_string(allowed) +
         "</strong>";
}
std::string SideStake(int limit) {
  return "<strong>❌【投注失败】❌\r\n\r\n单边下注:" + std::to_string(limit) + "</strong>";
}
std::string CustomerLimit(int limit, int total) {
  return "<strong>❌【单客下注】❌\r\n\r\n单客下注:" + std::to_string(limit) +
         "\r\n\r\n当前下注:" + std::to_string(total) + "\r\n</strong>";
}

const std::string kBankerLine = std::string(kRed) + "庄         ";
const std::string kPlayerLine = std::string(kBlue) + "闲        ";
const std::string kTieLine = std::string(kGreen) + "和        ";
const std::string kBankerPairLine = std::string(kRedHeart) + "庄对     ";
const std::string kPlayerPairLine = std::string(kBlueHeart) + "闲对     ";
const std::string kLuckySixLine = "6\xEF\xB8\x8F\xE2\x83\xA3幸运     ";

std::vector<MessageCase> Cases() {
  const std::string unknown = t::kUnknownTokenRefusal;
  const std::string both = t::kBothMainSidesRefusal;
  return {
      // --- grammar
      {.name = "spaces removed",
       .text = "庄 1 0 0",
       .lines = {kBankerLine + "100"},
       .rows = {{"庄", 100, "0.95"}}},
      {.name = "upper-case latin",
       .text = "Z100",
       .lines = {kBankerLine + "100"},
       .rows = {{"庄", 100, "0.95"}}},
      {.name = "upper-case compound",
       .text = "ZD100",
       .lines = {kBankerPairLine + "100"},
       .rows = {{"庄对", 100, "11"}}},
      {.name = "leading zero",
       .text = "闲0200",
       .lines = {kPlayerLine + "200"},
       .rows = {{"闲", 200, "1"}}},
      {.name = "text after the last digit ignored",
       .text = "庄100哈哈",
       .lines = {kBankerLine + "100"},
       .rows = {{"庄", 100, "0.95"}}},
      {.name = "two banker items, one line",
       .text = "庄100庄200",
       .lines = {kBankerLine + "300"},
       .rows = {{"庄", 100, "0.95"}, {"庄", 200, "0.95"}}},
      {.name = "line feed separates items",
       .text = "庄100\n和100",
       .lines = {kBankerLine + "100", kTieLine + "100"},
       .rows = {{"庄", 100, "0.95"}, {"和", 100, "8"}}},
      {.name = "slash separates items, as the betting-open notice says",
       .text = "庄100/和100",
       .lines = {kBankerLine + "100", kTieLine + "100"},
       .rows = {{"庄", 100, "0.95"}, {"和", 100, "8"}}},
      {.name = "carriage return separates items",
       .text = "庄100\r和100",
       .lines = {kBankerLine + "100", kTieLine + "100"},
       .rows = {{"庄", 100, "0.95"}, {"和", 100, "8"}}},
      {.name = "token split from its amount by a line break", .text = "庄\n100", .reply = unknown},
      {.name = "no digits: no reply", .text = "你好呀"},
      {.name = "lucky 6 by name is no token", .text = "幸运6200", .reply = unknown},
      {.name = "unknown token after a good item", .text = "z100abc200", .reply = unknown},
      // --- item limits
      {.name = "below minimum", .text = "庄50", .reply = kMinStakeRefusal},
      {.name = "chat line with a small number", .text = "哈哈2", .reply = kMinStakeRefusal},
      {.name = "later item below minimum", .text = "庄100闲50", .reply = kMinStakeRefusal},
      {.name = "banker at its maximum",
       .text = "庄50000",
       .lines = {kBankerLine + "50000"},
       .rows = {{"庄", 50000, "0.95"}}},
      {.name = "banker above maximum", .text = "庄50001", .reply = kBankerMaxRefusal},
      {.name = "player above maximum", .text = "x50001", .reply = kPlayerMaxRefusal},
      {.name = "overlong amount saturates", .text = "庄99999999999", .reply = kBankerMaxRefusal},
      {.name = "tie at its maximum",
       .text = "和5000",
       .lines = {kTieLine + "5000"},
       .rows = {{"和", 5000, "8"}}},
      {.name = "tie above maximum", .text = "h5001", .reply = kTieMaxRefusal},
      {.name = "sanbao above maximum", .text = "sb5001", .reply = kSanbaoMaxRefusal},
      {.name = "both pairs above maximum", .text = "对子5001", .reply = kPairMaxRefusal},
      {.name = "player pair above maximum", .text = "xd5001", .reply = kPairMaxRefusal},
      {.name = "lucky 6 above maximum", .text = "l5001", .reply = kLuckySixMaxRefusal},
      // --- banker and player together
      {.name = "banker and player in one message", .text = "庄100闲200", .reply = both},
      {.name = "banker and player with a space", .text = "庄100 闲200", .reply = both},
      {.name = "banker after a stored player bet",
       .text = "庄100",
       .stored = {{kSelf, "闲", 100, ""}},
       .reply = both},
      {.name = "player after a stored banker bet",
       .text = "闲100",
       .stored = {{kSelf, "庄", 100, ""}},
       .reply = both},
      {.name = "exclusion comes before the maximum",
       .text = "庄60000",
       .stored = {{kSelf, "闲", 100, ""}},
       .reply = both},
      {.name = "a player bet of another game does not exclude",
       .text = "庄100",
       .stored = {{kSelf, "闲", 100, "other-game"}},
       .lines = {kBankerLine + "100"},
       .rows = {{"庄", 100, "0.95"}}},
      // --- booking examples
      {.name = "banker and tie",
       .text = "庄500和100",
       .balance = 10000,
       .lines = {kBankerLine + "500", kTieLine + "100"},
       .rows = {{"庄", 500, "0.95"}, {"和", 100, "8"}}},
      {.name = "both pairs",
       .text = "d3000",
       .lines = {kBankerPairLine + "3000", kPlayerPairLine + "3000"},
       .rows = {{"庄对", 3000, "11"}, {"闲对", 3000, "11"}}},
      {.name = "sanbao",
       .text = "sb1000",
       .lines = {kTieLine + "1000", kBankerPairLine + "1000", kPlayerPairLine + "1000"},
       .rows = {{"庄对", 1000, "11"}, {"闲对", 1000, "11"}, {"和", 1000, "8"}}},
      {.name = "full-width digits",
       .text = "庄１００",
       .lines = {kBankerLine + "100"},
       .rows = {{"庄", 100, "0.95"}}},
      {.name = "Arabic-Indic digits", .text = "庄١٠٠", .reply = t::kUnknownTokenRefusal},
      {.name = "player pair by its Chinese token",
       .text = "闲对100",
       .lines = {kPlayerPairLine + "100"},
       .rows = {{"闲对", 100, "11"}}},
      {.name = "lucky 6",
       .text = "l300",
       .lines = {kLuckySixLine + "300"},
       .rows = {{"l", 300, "12"}}},
      // --- exposure of banker and player
      {.name = "banker up to the limit",
       .text = "庄1000",
       .side_limit = 10000,
       .configured_side_limit = 10000,
       .stored = {{"o1", "庄", 9000, ""}},
       .lines = {kBankerLine + "1000"},
       .rows = {{"庄", 1000, "0.95"}}},
      {.name = "banker stake equal to the limit",
       .text = "庄50000",
       .side_limit = 50000,
       .configured_side_limit = 50000,
       .lines = {kBankerLine + "50000"},
       .rows = {{"庄", 50000, "0.95"}}},
      {.name = "balanced book raises the limit",
       .text = "庄2000",
       .side_limit = 10000,
       .configured_side_limit = 10000,
       .stored = {{"o1", "庄", 9000, ""}, {"o2", "闲", 9000, ""}},
       .lines = {kBankerLine + "2000"},
       .rows = {{"庄", 2000, "0.95"}},
       .limit_after = 20000},
      {.name = "banker exposure",
       .text = "庄2000",
       .side_limit = 10000,
       .configured_side_limit = 10000,
       .stored = {{"o1", "庄", 9000, ""}, {"o2", "闲", 4000, ""}},
       .reply = Exposure("庄", 10000, 9000, "闲", 4000)},
      {.name = "player exposure",
       .text = "闲2000",
       .side_limit = 10000,
       .configured_side_limit = 10000,
       .stored = {{"o1", "闲", 9000, ""}, {"o2", "庄", 4000, ""}},
       .reply = Exposure("闲", 10000, 9000, "庄", 4000)},
      {.name = "banker stake above the limit, raise stays",
       .text = "庄2000",
       .side_limit = 1000,
       .configured_side_limit = 1000,
       .reply = SideStake(1000),
       .limit_after = 2000},
      // --- exposure of the pairs
      {.name = "banker pair allowance",
       .text = "zd5000",
       .side_limit = 10000,
       .stored = {{"o1", "庄对", 12000, ""}, {"o2", "闲对", 15000, ""}},
       .reply = Allowance("庄对", 3000)},
      {.name = "banker pair within allowance",
       .text = "zd3000",
       .side_limit = 10000,
       .stored = {{"o1", "庄对", 12000, ""}, {"o2", "闲对", 15000, ""}},
       .lines = {kBankerPairLine + "3000"},
       .rows = {{"庄对", 3000, "11"}}},
      {.name = "player pair allowance",
       .text = "xd5000",
       .side_limit = 10000,
       .stored = {{"o1", "闲对", 12000, ""}, {"o2", "庄对", 15000, ""}},
       .reply = Allowance("闲对", 3000)},
      {.name = "banker pair exposure",
       .text = "zd100",
       .side_limit = 10000,
       .stored = {{"o1", "庄对", 12000, ""}, {"o2", "闲对", 5000, ""}},
       .reply = Exposure("庄对", 10000, 12000, "闲对", 5000)},
      {.name = "banker pair exposure from exactly the limit",
       .text = "zd100",
       .side_limit = 10000,
       .stored = {{"o1", "庄对", 10000, ""}, {"o2", "闲对", 5000, ""}},
       .reply = Exposure("庄对", 10000, 10000, "闲对", 5000)},
      {.name = "pair stake equal to the limit",
       .text = "zd5000",
       .side_limit = 5000,
       .lines = {kBankerPairLine + "5000"},
       .rows = {{"庄对", 5000, "11"}}},
      {.name = "pairs balanced",
       .text = "zd5000",
       .side_limit = 10000,
       .stored = {{"o1", "庄对", 12000, ""}, {"o2", "闲对", 12000, ""}},
       .lines = {kBankerPairLine + "5000"},
       .rows = {{"庄对", 5000, "11"}}},
      {.name = "pair stake above the limit",
       .text = "zd2000",
       .side_limit = 1000,
       .reply = SideStake(1000)},
      // --- balance and the single-customer limit, in their precedence
      {.name = "balance too low", .text = "庄100", .balance = 99, .reply = BalanceRefusalText()},
      {.name = "no member row", .text = "庄100", .balance = -1, .reply = BalanceRefusalText()},
      {.name = "balance before banker and player",
       .text = "庄100闲200",
       .balance = 200,
       .reply = BalanceRefusalText()},
      {.name = "balance before exposure",
       .text = "庄2000",
       .balance = 100,
       .side_limit = 10000,
       .configured_side_limit = 10000,
       .stored = {{"o1", "庄", 9000, ""}, {"o2", "闲", 4000, ""}},
       .reply = BalanceRefusalText()},
      {.name = "customer limit before balance",
       .text = "和200",
       .balance = 0,
       .member_limit = 1000,
       .stored = {{kSelf, "和", 900, ""}},
       .reply = CustomerLimit(1000, 1100)},
      {.name = "customer limit reached exactly",
       .text = "和100",
       .member_limit = 1000,
       .stored = {{kSelf, "和", 900, ""}},
       .lines = {kTieLine + "100"},
       .rows = {{"和", 100, "8"}}},
  };
}

class MessageTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new BettingWorld("bet_messages"); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  static BettingWorld* world_;
};
BettingWorld* MessageTable::world_ = nullptr;

TEST_F(MessageTable, EachMessageEndsInItsOneOutcome) {
  BettingWorld& w = *world_;
  const auto cases = Cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const MessageCase& c = cases[i];
    SCOPED_TRACE(c.name + ": " + c.text);
    const std::string game = "g" + std::to_string(i);
    const std::string member = "m" + std::to_string(i);
    w.OpenGame(game);
    ConfigRow config;
    config.kefu1 = kKefu;
    config.danbianxiazhu = c.configured_side_limit;
    ASSERT_TRUE(SeedConfig(w.db_settings, config));
    w.handler->SetSideLimit(c.side_limit);
    w.SetMemberLimit(c.member_limit);
    if (c.balance >= 0) {
      ASSERT_TRUE(SeedMember(w.db_settings, member, std::to_string(c.balance)));
    }
    for (const auto& bet : c.stored) {
      w.StoreBet(bet.member == kSelf ? member : bet.member, bet.game.empty() ? game : bet.game,
                 bet.side, bet.stake);
    }
    w.ClearSent();

    w.Bet(c.text, member, "77", "会员甲");

    const auto requests = w.standin->RequestsFor("sendMessage");
    std::vector<std::vector<std::string>> rows;
    for (auto& row : w.Rows(member, game)) {
      if (row[4] != "stored") rows.push_back(row);
    }
    int booked = 0;
    for (const auto& row : c.rows) booked += row.stake;

    if (!c.reply.empty()) {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].Param("text"), c.reply);
      EXPECT_EQ(requests[0].Param("disable_notification"), "true");
    } else if (!c.lines.empty()) {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].Param("text"),
                DecodedConfirmation(game, c.lines, static_cast<int>(c.balance - booked)));
      EXPECT_FALSE(requests[0].HasParam("disable_notification"));
    } else {
      EXPECT_TRUE(requests.empty());
    }
    for (const auto& request : requests) {
      EXPECT_EQ(request.Param("reply_to_message_id"), "77");
      EXPECT_EQ(request.Param("chat_id"), kGroup);
      EXPECT_EQ(request.Param("parse_mode"), "HTML");
    }

    ASSERT_EQ(rows.size(), c.rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      EXPECT_EQ(rows[r][0], c.rows[r].side);
      EXPECT_EQ(rows[r][1], std::to_string(c.rows[r].stake));
      EXPECT_EQ(rows[r][2], c.rows[r].odds);
      EXPECT_EQ(rows[r][3], "0");
      EXPECT_EQ(rows[r][4], "会员甲");
    }
    if (c.balance >= 0) {
      EXPECT_EQ(w.Balance(member), c.balance - booked);
      EXPECT_EQ(w.Turnover(member), booked);
    }
    EXPECT_EQ(w.handler->SideLimit(), c.limit_after ? c.limit_after : c.side_limit);
  }
}

// The decoded example reply, byte for byte.
TEST(BookBets, BankerAndTieGiveTheExampleReply) {
  BettingWorld w("bet_example");
  ASSERT_TRUE(SeedMember(w.db_settings, "501", "10000"));
  w.Bet("庄500和100", "501", "9", "Ann");
  const auto texts = w.SentTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(
      texts[0],
      "<strong>✅【投注成功】✅\r\n</strong><strong>第12345局</strong>\r\n下注内容 \r\n"
      "------------ \r\n<strong>🔴庄         500</strong>\r\n<strong>🟢和        100</strong>"
      "\r\n------------ \r\n余额：<strong>9400</strong>");
  const auto request = w.standin->RequestsFor("sendMessage")[0];
  EXPECT_EQ(request.query.find("chat_id="), 0u);
  EXPECT_NE(
      request.query.find("&disable_web_page_preview=true&reply_to_message_id=9&parse_mode=HTML"),
      std::string::npos);
  EXPECT_EQ(w.Balance("501"), 9400);
  EXPECT_EQ(w.Turnover("501"), 600);
}

// The table's own limits decide both what is refused and the number the refusal names.
TEST(TableLimits, OtherLimitsChangeTheDecisionAndTheText) {
  const base::MessageTexts texts =
      base::PrepareMessageTexts({.min_stake = 10, .banker_player_max = 1000, .other_max = 200});
  BettingWorld w("bet_limits");
  w.handler =
      std::make_unique<betting::BetHandler>(*w.catalogue, *w.outbound, w.state, texts, w.log);
  w.handler->SetSideLimit(100000);
  const std::string head = "<strong>❌【投注失败】❌\r\n\r\n";
  struct Case {
    std::string text;
    std::string reply;  // "": booked
    int booked = 0;
  };
  const std::vector<Case> cases = {
      {"和50", "", 50},
      {"庄9", head + "每局最低下注10</strong>"},
      {"庄1000", "", 1000},
      {"庄1001", head + "庄最大下注为：1000</strong>"},
      {"闲1001", head + "闲最大下注为：1000</strong>"},
      {"和201", head + "和最大下注为200</strong>"},
      {"sb201", head + "三宝最大下注为200</strong>"},
      {"庄对201", head + "对子最大下注为：200</strong>\r\n"},
      {"l201", head + "幸运6最大下注为：200</strong>"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.text);
    const std::string member = "l" + std::to_string(i);
    ASSERT_TRUE(SeedMember(w.db_settings, member, "10000"));
    w.ClearSent();
    w.Bet(c.text, member, "9", "Ann");
    const auto sent = w.SentTexts();
    ASSERT_EQ(sent.size(), 1u);
    if (c.reply.empty()) {
      EXPECT_NE(sent[0].find("投注成功"), std::string::npos) << sent[0];
    } else {
      EXPECT_EQ(sent[0], c.reply);
    }
    EXPECT_EQ(w.Balance(member), 10000 - c.booked);
  }
}

TEST(BookBets, FailureBetweenDebitAndInsertsChangesNothing) {
  BettingWorld w("bet_failure");
  ASSERT_TRUE(SeedMember(w.db_settings, "601", "10000", "50"));
  // The tie row is refused by the server after the debit, the turnover and the banker
  // row went through in the same transaction.
  ASSERT_TRUE(
      ExecSql(w.db_settings, "alter table play add constraint no_tie check (fangwei <> '和')"));
  w.Bet("庄500和100", "601", "9", "Ann");
  // Nothing was debited, and the member is told so instead of being left guessing.
  EXPECT_EQ(w.SentTexts(), std::vector<std::string>{betting::kTemporarilyUnavailableRefusal});
  EXPECT_EQ(w.Balance("601"), 10000);
  EXPECT_EQ(w.Turnover("601"), 50);
  EXPECT_TRUE(w.Rows("601", "12345").empty());
  EXPECT_TRUE(w.log.Contains("rolled back"));

  // A reply bet meets the same rule.
  w.ClearSent();
  w.ReplyBet("和100", "Ann", "10", "601");
  EXPECT_EQ(w.SentTexts(), std::vector<std::string>{betting::kTemporarilyUnavailableRefusal});
  EXPECT_EQ(w.Balance("601"), 10000);
  EXPECT_EQ(w.Turnover("601"), 50);
  EXPECT_TRUE(w.Rows("601", "12345").empty());
}

// The hand-off path: one line for its arrival (a name with the old separator stays whole),
// and the bet is booked into, and checked against, the game the webhook accepted it for.
TEST(RelayedBet, LogsOneLineAndBooksIntoTheRelayedGame) {
  BettingWorld w("bet_relayed");
  ASSERT_TRUE(SeedMember(w.db_settings, "701", "100000"));
  w.OpenGame("G1");
  w.OpenGame("G2");
  w.handler->HandleRelayedBet({"庄100", "701", "5", "甲丨乙", "G1"});
  EXPECT_TRUE(w.log.Contains("bet received: member 701 (甲丨乙), message 5, game G1, \"庄100\""));
  EXPECT_FALSE(w.log.Contains("传递内容"));
  auto rows = w.Rows("701", "G1");  // the game it was accepted for, not the open one
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][4], "甲丨乙");
  EXPECT_TRUE(w.Rows("701", "G2").empty());

  // Member stakes of G1 count against the single-customer limit, G2's do not.
  w.handler->HandleRelayedBet({"庄950", "701", "41", "甲", "G1"});
  w.SetMemberLimit(1000);
  w.ClearSent();
  w.handler->HandleRelayedBet({"庄100", "701", "6", "甲", "G1"});
  EXPECT_EQ(w.SentTexts(), std::vector<std::string>{CustomerLimit(1000, 1150)});
  w.ClearSent();
  w.Bet("庄100", "701", "7", "甲");  // sums over G2: nothing stored
  ASSERT_EQ(w.SentTexts().size(), 1u);
  EXPECT_NE(w.SentTexts()[0].find("投注成功"), std::string::npos);

  // Once its game has closed, a bet still waiting in the queue books nothing.
  ASSERT_TRUE(w.catalogue->CloseGame("G1"));
  w.SetMemberLimit(1000000);
  w.ClearSent();
  const long long before = w.Balance("701");
  w.handler->HandleRelayedBet({"庄100", "701", "8", "甲", "G1"});
  EXPECT_EQ(w.SentTexts(), std::vector<std::string>{betting::ClosedGameRefusal("G1")});
  EXPECT_EQ(w.Balance("701"), before);

  // The same message delivered again books nothing and gets no second answer.
  w.ClearSent();
  w.Bet("庄100", "701", "7", "甲");
  EXPECT_TRUE(w.SentTexts().empty());
  EXPECT_EQ(w.Balance("701"), before);
  EXPECT_TRUE(w.log.Contains("message 7 delivered again"));
}

TEST(SideLimit, ReloadReadsTheConfigurationAndKeepsTheLimitWhenItCannot) {
  BettingWorld w("bet_reload");
  ConfigRow config;
  config.danbianxiazhu = 7000;
  ASSERT_TRUE(SeedConfig(w.db_settings, config));
  w.handler->SetSideLimit(123);
  EXPECT_EQ(w.handler->ReloadSideLimit(), 7000);
  EXPECT_EQ(w.handler->SideLimit(), 7000);

  ASSERT_TRUE(ExecSql(w.db_settings, "delete from pz_info"));
  w.handler->SetSideLimit(4000);
  EXPECT_EQ(w.handler->ReloadSideLimit(), 4000);
  ASSERT_TRUE(ExecSql(w.db_settings, "drop table pz_info"));
  EXPECT_EQ(w.handler->ReloadSideLimit(), 4000);
  EXPECT_EQ(w.handler->SideLimit(), 4000);
}

}  // namespace
}  // namespace tablebot::testing
