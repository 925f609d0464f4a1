// The real parts a bet handler test runs against: a fresh MariaDB database with a pool,
// the Bot API stand-in over TLS with the real transport and request forms, the shared
// state with its prepared texts, and the handler itself.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/message_texts.h"
#include "base/operator_log.h"
#include "base/runtime_state.h"
#include "base/text_tools.h"
#include "betting/bet_handler.h"
#include "host/configuration.h"
#include "store/catalogue.h"
#include "store/database.h"
#include "telegram/bot_api.h"
#include "telegram/encoding.h"
#include "telegram/http_transport.h"
#include "telegram/outbound_queue.h"
#include "tests/support/bot_api_standin.h"
#include "tests/support/outbound_settings.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_database.h"

namespace tablebot::testing {

inline constexpr const char* kKefu = "@kefu_example";
inline constexpr const char* kGroup = "-1001234567890";

// Decoded emoji of the confirmation lines.
inline constexpr const char* kRed = "\xF0\x9F\x94\xB4";               // 🔴 banker
inline constexpr const char* kBlue = "\xF0\x9F\x94\xB5";              // 🔵 player
inline constexpr const char* kGreen = "\xF0\x9F\x9F\xA2";             // 🟢 tie
inline constexpr const char* kRedHeart = "\xE2\x9D\xA4\xEF\xB8\x8F";  // ❤️ banker pair
inline constexpr const char* kBlueHeart = "\xF0\x9F\x92\x99";         // 💙 player pair

// A whole decoded confirmation: `lines` are the body lines without "\r\n<strong>" and
// "</strong>", e.g. "🔴庄         500".
inline std::string DecodedConfirmation(const std::string& game,
                                       const std::vector<std::string>& lines, int balance) {
  std::string text = std::string("<strong>") + base::texts::kConfirmationSuccess +
                     "</strong><strong>第" + game + "局</strong>\r\n下注内容 \r\n------------ ";
  for (const auto& line : lines) text += "\r\n<strong>" + line + "</strong>";
  return text + "\r\n------------ \r\n余额：<strong>" + std::to_string(balance) + "</strong>";
}

inline std::string BalanceRefusalText() {
  return base::ReplaceAll(base::texts::kBalanceRefusal, "aaaaaa", kKefu);
}

// The configuration start-up prepares, with the contact the configuration load puts in.
inline void PrepareBettingConfig(base::RuntimeState& state) {
  host::PrepareRuntimeState(state, base::Settings{});
  state.config.Update([](base::TableConfig& c) {
    c.balance_refusal = BalanceRefusalText();
    c.member_limit = 1000000;
  });
}

class BettingWorld {
 public:
  explicit BettingWorld(const std::string& label, int pool_size = 4)
      : BettingWorld(FreshDatabase(label), pool_size) {}
  // On a database of the caller's (a private server the test takes down and up).
  BettingWorld(base::DatabaseSettings settings, int pool_size) {
    db_settings = std::move(settings);
    db_settings.pool_size = pool_size;
    const TestCerts& certs = SharedTestCerts();
    EXPECT_TRUE(certs.ok()) << certs.error;
    BotApiStandin::Options options;
    options.cert_file = certs.cert_file;
    options.key_file = certs.key_file;
    standin = std::make_unique<BotApiStandin>(options);
    EXPECT_TRUE(standin->Start());
    telegram.token = standin->Token();
    telegram.group_chat_id = kGroup;
    telegram.api_base_url = standin->BaseUrl();
    telegram.ca_file = certs.ca_file;
    transport = std::make_unique<telegram::CurlTransport>(telegram);
    bot = std::make_unique<telegram::BotApi>(telegram, *transport);
    outbound = std::make_unique<telegram::OutboundQueue>(*bot, UnlimitedOutbound(), 1, log);
    outbound->Start();
    database = std::make_unique<store::Database>(log);
    EXPECT_GT(database->ConnectPool(db_settings), 0);
    catalogue = std::make_unique<store::Catalogue>(*database);
    handler = std::make_unique<betting::BetHandler>(*catalogue, *outbound, state, texts, log);

    PrepareBettingConfig(state);
    handler->SetSideLimit(100000);
    OpenGame("12345");
  }
  ~BettingWorld() {
    handler.reset();
    outbound->Shutdown();
    catalogue.reset();
    database->ClosePool();
    standin->Stop();
  }

  // The game the next bets are accepted for (as the intake takes it from the window),
  // open for bets in the database as the lifecycle leaves it.
  void OpenGame(const std::string& game) {
    this->game = game;
    EXPECT_EQ(catalogue->OpenGame(game), store::OpenOutcome::kOpened);
  }

  // A typed bet and a reply bet, accepted for the open game.
  void Bet(const std::string& text, const std::string& member, const std::string& message_id,
           const std::string& name) {
    handler->HandleBetMessage({text, member, message_id, name, game});
    Sent();
  }
  void ReplyBet(const std::string& text, const std::string& name, const std::string& message_id,
                const std::string& member) {
    handler->HandleReplyBet({text, member, message_id, name, game});
    Sent();
  }
  // Waits until the answers queued so far reached the stand-in.
  void Sent() { EXPECT_TRUE(outbound->WaitIdle(std::chrono::seconds(20))); }
  // Forgets what the stand-in received, once everything queued has arrived.
  void ClearSent() {
    Sent();
    standin->Clear();
  }
  void SetMemberLimit(int32_t limit) {
    state.config.Update([limit](base::TableConfig& c) { c.member_limit = limit; });
  }

  // A bet already stored for the game (another message booked earlier).
  void StoreBet(const std::string& member, const std::string& game, const std::string& side,
                int stake) {
    ASSERT_TRUE(ExecSql(db_settings,
                        "insert into play (userid,name,ju,fangwei,jine,time,peilv,zhuangtai) "
                        "values (" +
                            SqlLiteral(member) + ",'stored'," + SqlLiteral(game) + "," +
                            SqlLiteral(side) + "," + std::to_string(stake) + ",now(),1,'0')"));
  }

  // Integer part of yue / liushui; -1 when the member has no row.
  long long Balance(const std::string& member) {
    std::string v =
        QueryValue(db_settings, "select floor(yue) from user where userid=" + SqlLiteral(member));
    return v.empty() ? -1 : std::stoll(v);
  }
  long long Turnover(const std::string& member) {
    std::string v = QueryValue(
        db_settings, "select floor(liushui) from user where userid=" + SqlLiteral(member));
    return v.empty() ? -1 : std::stoll(v);
  }

  // The member's rows in the game, oldest first: fangwei, jine, peilv, zhuangtai, name.
  std::vector<std::vector<std::string>> Rows(const std::string& member, const std::string& game) {
    return QueryRows(db_settings,
                     "select fangwei, jine, peilv, zhuangtai, name from play where userid=" +
                         SqlLiteral(member) + " and ju=" + SqlLiteral(game) + " order by id");
  }

  // Decoded texts of every sendMessage so far.
  std::vector<std::string> SentTexts() const {
    EXPECT_TRUE(outbound->WaitIdle(std::chrono::seconds(20)));
    std::vector<std::string> texts;
    for (const auto& request : standin->RequestsFor("sendMessage")) {
      texts.push_back(request.Param("text"));
    }
    return texts;
  }

  base::OperatorLog log;
  base::RuntimeState state;
  const base::MessageTexts texts = base::PrepareMessageTexts();
  std::string game;
  base::DatabaseSettings db_settings;
  base::TelegramSettings telegram;
  std::unique_ptr<BotApiStandin> standin;
  std::unique_ptr<telegram::CurlTransport> transport;
  std::unique_ptr<telegram::BotApi> bot;
  std::unique_ptr<telegram::OutboundQueue> outbound;
  std::unique_ptr<store::Database> database;
  std::unique_ptr<store::Catalogue> catalogue;
  std::unique_ptr<betting::BetHandler> handler;
};

}  // namespace tablebot::testing
