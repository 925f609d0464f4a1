// Reply bets on the betting prompt: side and amount reading, booking without the table
// checks, and the money rules that still hold (no stake below 1, no balance below 0).
#include <gtest/gtest.h>

#include "tests/betting/betting_world.h"

namespace tablebot::testing {
namespace {

struct ReplyCase {
  std::string name;
  std::string text;  // as the intake hands it over (first two UTF-16 units cut)
  long long balance = 100000;
  std::string stored_side;  // a bet the member already has in the game; "" none
  std::string side;         // the booked side; "" when nothing may be booked
  int stake = 0;
  std::string odds;
  std::string line;   // the decoded confirmation line
  std::string reply;  // a refusal, when one is expected
};

TEST(ReplyBet, ReadsSideAndAmountAndBooksWithoutTableChecks) {
  BettingWorld w("reply_bets");
  const std::string red = kRed, blue_heart = kBlueHeart, red_heart = kRedHeart;
  const std::vector<ReplyCase> cases = {
      {.name = "banker",
       .text = "庄100",
       .side = "庄",
       .stake = 100,
       .odds = "0.95",
       .line = red + "庄         100"},
      {.name = "player pair",
       .text = "闲对200",
       .side = "闲对",
       .stake = 200,
       .odds = "11",
       .line = blue_heart + "闲对     200"},
      {.name = "two-character side after a zero read",
       .text = "庄对500",
       .side = "庄对",
       .stake = 500,
       .odds = "11",
       .line = red_heart + "庄对     500"},
      {.name = "blank before the amount",
       .text = "庄 100",
       .side = "庄",
       .stake = 100,
       .odds = "0.95",
       .line = red + "庄         100"},
      {.name = "text after the amount",
       .text = "庄100元",
       .side = "庄",
       .stake = 100,
       .odds = "0.95",
       .line = red + "庄         100"},
      {.name = "below the table minimum",
       .text = "庄20",
       .side = "庄",
       .stake = 20,
       .odds = "0.95",
       .line = red + "庄         20"},
      {.name = "above the table maximum",
       .text = "庄90000",
       .side = "庄",
       .stake = 90000,
       .odds = "0.95",
       .line = red + "庄         90000"},
      {.name = "opposite main side already held",
       .text = "庄300",
       .stored_side = "闲",
       .side = "庄",
       .stake = 300,
       .odds = "0.95",
       .line = red + "庄         300"},
      {.name = "cut text of a reply without emoji", .text = "00"},
      {.name = "latin side", .text = "z100"},
      {.name = "lucky 6 letter", .text = "l100"},
      {.name = "lucky 6 name", .text = "幸运6100"},
      {.name = "negative amount", .text = "庄-100"},
      {.name = "zero amount", .text = "庄对0"},
      {.name = "stake above the balance",
       .text = "庄5000",
       .balance = 1000,
       .reply = BalanceRefusalText()},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const ReplyCase& c = cases[i];
    SCOPED_TRACE(c.name + ": " + c.text);
    const std::string game = "r" + std::to_string(i);
    const std::string member = "rm" + std::to_string(i);
    w.OpenGame(game);
    ASSERT_TRUE(SeedMember(w.db_settings, member, std::to_string(c.balance)));
    if (!c.stored_side.empty()) w.StoreBet(member, game, c.stored_side, 100);
    w.ClearSent();

    w.ReplyBet(c.text, "会员乙", "88", member);

    std::vector<std::vector<std::string>> rows;
    for (auto& row : w.Rows(member, game)) {
      if (row[4] != "stored") rows.push_back(row);
    }
    const auto texts = w.SentTexts();
    if (c.side.empty()) {
      EXPECT_TRUE(rows.empty());
      EXPECT_EQ(w.Balance(member), c.balance);
      EXPECT_EQ(w.Turnover(member), 0);
      if (c.reply.empty()) {
        EXPECT_TRUE(texts.empty());
      } else {
        EXPECT_EQ(texts, std::vector<std::string>{c.reply});
      }
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], c.side);
    EXPECT_EQ(rows[0][1], std::to_string(c.stake));
    EXPECT_EQ(rows[0][2], c.odds);
    EXPECT_EQ(rows[0][4], "会员乙");
    EXPECT_EQ(w.Balance(member), c.balance - c.stake);
    EXPECT_EQ(w.Turnover(member), c.stake);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], DecodedConfirmation(game, {c.line}, static_cast<int>(c.balance - c.stake)));
    EXPECT_EQ(w.standin->RequestsFor("sendMessage")[0].Param("reply_to_message_id"), "88");
  }
}

}  // namespace
}  // namespace tablebot::testing
