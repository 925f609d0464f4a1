// The simulated table over a real WebSocket connection, every message read back through
// the bot's own feed decoder.
#include "tools/simulator/table_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <mutex>

#include "feed/feed_message.h"
#include "tests/support/test_certs.h"

namespace tablebot::sim {
namespace {

using feed::DecodeFeedMessage;
using feed::FeedMessage;

// What one client saw: every text message in arrival order, and whether the connection ended by
// the server closing it rather than by the time guard.
struct Session {
  std::vector<std::string> texts;
  bool closed = false;
};

// Connects one client with `token`, sends "PING" after the first message and collects
// every message until the server closes the connection.
Session Play(TableServer& table, const std::string& token) {
  Session session;
  QWebSocket client;
  QEventLoop loop;
  // Replying only to the first message (the login reply) makes each session send exactly one PING,
  // which the whole-game test then expects to find answered by exactly one PING record.
  QObject::connect(&client, &QWebSocket::textMessageReceived, &loop, [&](const QString& text) {
    session.texts.push_back(text.toStdString());
    if (session.texts.size() == 1) client.sendTextMessage(QStringLiteral("PING"));
  });
  // `closed` is set only here, so a session ended by the 120 s timer reports `closed == false`.
  QObject::connect(&client, &QWebSocket::disconnected, &loop, [&] {
    session.closed = true;
    loop.quit();
  });
  // A guard against a hang only; a normal run ends with the server's close.
  QTimer::singleShot(120000, &loop, &QEventLoop::quit);
  // The token is the whole URL path, appended as is: an empty token gives "/" and
  // "feed-token-1/extra" gives an extra path segment, both of which the refusal test relies on.
  client.open(QUrl(
      QStringLiteral("ws://127.0.0.1:%1/%2").arg(table.Port()).arg(QString::fromStdString(token))));
  // Blocks until the disconnect or the timer quits the loop; the client's signals above are
  // delivered only while this runs.
  loop.exec();
  return session;
}

// All delays are zero, so games run as fast as the event loop allows. The fixed seed makes the
// shoe repeatable, and `wait_for_clients = 1` lets the first accepted client start the table.
TableOptions FastTable() {
  TableOptions options;
  options.token = "feed-token-1";
  options.seed = 5;
  options.decks = 1;  // a short shoe, so the cut card comes out within the run
  options.betting_ms = 0;
  options.pace_ms = 0;
  options.pause_ms = 0;
  options.linger_ms = 0;
  options.wait_for_clients = 1;
  return options;
}

// Reads the cards of a Road record back into a coup and checks that dealing those cards
// by the rules takes exactly them.
Coup CoupFromRoad(const FeedMessage& road) {
  std::vector<Card> cards;
  // The four first cards are always present; a text that fails to parse is reported and replaced
  // by a default Card so the coup can still be dealt.
  for (const std::string* text : {&road.P1, &road.B1, &road.P2, &road.B2}) {
    std::optional<Card> card = ParseCard(*text);
    EXPECT_TRUE(card) << "card text '" << *text << "'";
    cards.push_back(card.value_or(Card{}));
  }
  // Third cards are appended only when present, P3 before B3, which is the order DealCoup would
  // draw them.
  for (const std::string* text : {&road.P3, &road.B3}) {
    if (text->empty()) continue;
    std::optional<Card> card = ParseCard(*text);
    EXPECT_TRUE(card) << "card text '" << *text << "'";
    cards.push_back(card.value_or(Card{}));
  }
  std::size_t next = 0;
  // Handing out a default Card past the end lets the count check below flag a record whose third
  // cards are fewer than the rules want; if there are more, `next` stops short of the size.
  const Coup coup = DealCoup([&] { return next < cards.size() ? cards[next++] : Card{}; });
  EXPECT_EQ(next, cards.size()) << "round " << road.rId << ": third cards against the rules";
  EXPECT_EQ(coup.p3.has_value(), !road.P3.empty()) << "round " << road.rId;
  EXPECT_EQ(coup.b3.has_value(), !road.B3.empty()) << "round " << road.rId;
  return coup;
}

TEST(TableServerTest, PlaysWholeGamesThatTheBotsDecoderReads) {
  TableOptions options = FastTable();
  // Twelve games with a dealer change every 4 and round ids starting at 5000.
  options.games = 12;
  options.dealer_change_every = 4;
  options.first_round = 5000;
  TableServer table(options, [](const std::string&) {});
  ASSERT_TRUE(table.Listen());
  const Session session = Play(table, options.token);
  // Closed means the server ended the session itself after the last game, not the 120 s guard.
  EXPECT_TRUE(session.closed);

  std::vector<FeedMessage> records;
  int pings = 0;
  for (const std::string& text : session.texts) {
    FeedMessage record = DecodeFeedMessage(text);
    ASSERT_FALSE(record.action.empty()) << text;
    EXPECT_GT(record.timestamp, 0) << text;
    if (record.action == "PING") {
      ++pings;
    } else {
      records.push_back(record);
    }
  }
  // One PING back for the one PING the client sent.
  EXPECT_EQ(pings, 1);
  ASSERT_FALSE(records.empty());
  // The successful login reply must come before any game message.
  EXPECT_EQ(records[0].action, "Login");
  EXPECT_EQ(records[0].msg, "登录成功");

  int games = 0, shoe_changes = 0, dealer_changes = 0;
  std::size_t i = 1;
  // Consumes the next record and checks its action; when records run out it returns a static empty
  // record, so the caller's field checks fail instead of reading past the vector.
  const auto next = [&](const char* action) -> const FeedMessage& {
    static const FeedMessage kNone;
    EXPECT_LT(i, records.size()) << "ran out before " << action;
    if (i >= records.size()) return kNone;
    EXPECT_EQ(records[i].action, action) << "message " << i;
    return records[i++];
  };
  // Walks the records as games, allowing ChangeShoe and DealerChange between them. Anything else
  // must open a full game: Betting, state (dealing), one or more Dealing, Road, Result, state
  // (result).
  while (i < records.size()) {
    if (records[i].action == "ChangeShoe") {
      EXPECT_EQ(records[i].state, kStateShuffling);
      ++shoe_changes;
      ++i;
      continue;
    }
    if (records[i].action == "DealerChange") {
      EXPECT_FALSE(records[i].dName.empty());
      EXPECT_FALSE(records[i].phone.empty());
      EXPECT_GT(records[i].dealerId, 0);
      ++dealer_changes;
      ++i;
      continue;
    }
    SCOPED_TRACE("game " + std::to_string(games + 1));
    const FeedMessage betting = next("Betting");
    EXPECT_EQ(betting.state, kStateBetting);
    // Round ids are consecutive from `first_round`: game 1 is "5000", game 12 is "5011".
    EXPECT_EQ(betting.rId, std::to_string(5000 + games));
    EXPECT_GT(betting.stopTime, 0);
    EXPECT_EQ(next("state").state, kStateDealing);

    // One card per Dealing message, in the order P1 B1 P2 B2 [P3] [B3].
    std::vector<std::pair<std::string, std::string>> dealt;
    // Every non-empty card field of each Dealing message is gathered, in field order P1 to B3.
    while (i < records.size() && records[i].action == "Dealing") {
      const FeedMessage& d = records[i++];
      EXPECT_EQ(d.rId, betting.rId);
      for (const auto& [name, value] : {std::pair{"P1", d.P1},
                                        {"B1", d.B1},
                                        {"P2", d.P2},
                                        {"B2", d.B2},
                                        {"P3", d.P3},
                                        {"B3", d.B3}}) {
        if (!value.empty()) dealt.emplace_back(name, value);
      }
    }
    const FeedMessage road = next("Road");
    EXPECT_EQ(road.rId, betting.rId);
    const Coup coup = CoupFromRoad(road);
    std::vector<std::pair<std::string, std::string>> expected;
    // DealingOrder gives the positions and cards the table should have sent; matching them checks
    // both the order and that the live cards agree with the Road record.
    for (const auto& [position, card] : DealingOrder(coup)) {
      expected.emplace_back(position, CardText(card));
    }
    EXPECT_EQ(dealt, expected);

    const FeedMessage result = next("Result");
    EXPECT_EQ(result.rId, betting.rId);
    // The Result codes must be those computed from the coup rebuilt out of the Road record.
    EXPECT_EQ(result.result, ResultText(ResultCodes(coup)));
    const FeedMessage done = next("state");
    EXPECT_EQ(done.state, kStateResult);
    EXPECT_EQ(done.rId, betting.rId);
    ++games;
  }
  EXPECT_EQ(games, 12);
  EXPECT_EQ(table.GamesPlayed(), 12);
  // One deck is 52 cards and the cut card sits 14 to 16 from the end, so at most 38 cards are
  // dealt before it, less the burn. Twelve coups of at least 4 cards need 48, so the shoe has to
  // change at least once.
  EXPECT_GE(shoe_changes, 1);
  // With 12 games and a change every 4, changes follow games 4 and 8 only.
  EXPECT_EQ(dealer_changes, 2);  // after games 4 and 8; none after the last
}

// The fault runner's odd Results, asked for before the game: what the bot's decoder reads.
TEST(TableServerTest, SendsTheOddResultsAskedForThroughControl) {
  // One control command and the expected shape of the extra Result it causes.
  struct Case {
    const char* command;
    bool second_same_game;   // the extra Result names this game (else another one, first)
    bool second_same_codes;  // and carries the same codes
  };
  for (const Case& c : {Case{"result repeat", true, true}, Case{"result contradict", true, false},
                        Case{"result foreign", false, false}}) {
    SCOPED_TRACE(c.command);
    TableOptions options = FastTable();
    options.games = 1;
    options.first_round = 7000;
    TableServer table(options, [](const std::string&) {});
    ASSERT_TRUE(table.Listen());
    // Sent before any client connects, so the odd Result applies to the table's only game.
    ASSERT_TRUE(table.Control(c.command));
    const Session session = Play(table, options.token);
    std::vector<FeedMessage> results;
    for (const std::string& text : session.texts) {
      FeedMessage record = DecodeFeedMessage(text);
      if (record.action == "Result") results.push_back(record);
    }
    // Exactly two Results: the table's own and the extra one.
    ASSERT_EQ(results.size(), 2u);
    // The table's own Result is the one for game 7000 that is not the extra.
    const FeedMessage& own = c.second_same_game ? results[0] : results[1];
    const FeedMessage& extra = c.second_same_game ? results[1] : results[0];
    EXPECT_EQ(own.rId, "7000");
    EXPECT_EQ(extra.rId == "7000", c.second_same_game);
    EXPECT_EQ(extra.result == own.result, c.second_same_codes)
        << own.result << " / " << extra.result;
  }
  // Unknown commands are refused with false; this table never listens.
  TableServer table(FastTable(), [](const std::string&) {});
  EXPECT_FALSE(table.Control("result sideways"));
  EXPECT_FALSE(table.Control("shuffle"));
}

TEST(TableServerTest, RefusesAWrongTokenWithAFailedLogin) {
  TableOptions options = FastTable();
  options.games = 1;
  TableServer table(options, [](const std::string&) {});
  ASSERT_TRUE(table.Listen());

  // Another token, an empty one, and the right token followed by an extra segment. Each gets
  // exactly one Login message with a non-empty failure text before the server closes.
  for (const char* token : {"feed-token-2", "", "feed-token-1/extra"}) {
    SCOPED_TRACE(token);
    const Session session = Play(table, token);
    EXPECT_TRUE(session.closed);
    ASSERT_EQ(session.texts.size(), 1u);
    const FeedMessage login = DecodeFeedMessage(session.texts[0]);
    EXPECT_EQ(login.action, "Login");
    EXPECT_FALSE(login.msg.empty());
    EXPECT_NE(login.msg, "登录成功");
  }
  EXPECT_EQ(table.GamesPlayed(), 0);  // a refused client does not start the table

  // The same table still accepts the right token afterwards and plays its one game.
  const Session accepted = Play(table, options.token);
  EXPECT_EQ(table.GamesPlayed(), 1);
  ASSERT_FALSE(accepted.texts.empty());
  EXPECT_EQ(DecodeFeedMessage(accepted.texts[0]).msg, "登录成功");
}

// The live-video signal goes out over verified TLS before every betting open.
TEST(TableServerTest, SignalsTheVideoBeforeEachBettingOpen) {
  const testing::TestCerts& certs = testing::SharedTestCerts();
  ASSERT_TRUE(certs.ok()) << certs.error;
  httplib::SSLServer https(certs.cert_file.c_str(), certs.key_file.c_str());
  std::mutex mutex;
  std::vector<std::string> events;  // guarded by mutex
  // Records each video signal with its `key` query value. The handler runs on the HTTPS server's
  // thread while Betting records are logged on this thread, hence the shared mutex.
  https.Get("/videoisok", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex);
    events.push_back("video " + request.get_param_value("key"));
    response.set_content("ok", "text/html");
  });
  // A free loopback port is bound before serving starts, so the URL below can name it.
  const int https_port = https.bind_to_any_port("127.0.0.1");
  ASSERT_GT(https_port, 0);
  std::thread serving([&] { https.listen_after_bind(); });

  TableOptions options = FastTable();
  options.games = 3;
  options.video_signal_url =
      "https://127.0.0.1:" + std::to_string(https_port) + "/videoisok?key=video-key-9";
  // The table verifies the test server's certificate against this CA.
  options.ca_file = certs.ca_file;
  // Held by pointer so the table can be destroyed before the HTTPS server is stopped.
  auto table = std::make_unique<TableServer>(options, [](const std::string&) {});
  ASSERT_TRUE(table->Listen());

  QWebSocket client;
  QEventLoop loop;
  // Only Betting records are logged, so `events` holds video signals and betting opens interleaved
  // in arrival order.
  QObject::connect(&client, &QWebSocket::textMessageReceived, &loop, [&](const QString& text) {
    const FeedMessage record = DecodeFeedMessage(text.toStdString());
    if (record.action != "Betting") return;
    std::lock_guard lock(mutex);
    events.push_back("betting " + record.rId);
  });
  QObject::connect(&client, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
  QTimer::singleShot(120000, &loop, &QEventLoop::quit);
  client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/feed-token-1").arg(table->Port())));
  loop.exec();
  table.reset();  // drops its kept-alive TLS connection, so the server stops at once
  https.stop();
  serving.join();

  std::lock_guard lock(mutex);
  // Three games, each with one video signal and one betting open, give 6 events.
  ASSERT_EQ(events.size(), 6u);
  // Each pair must be the signal followed by a betting open, so every opening is preceded by its
  // own signal.
  for (std::size_t g = 0; g < 3; ++g) {
    EXPECT_EQ(events[2 * g], "video video-key-9");
    EXPECT_EQ(events[2 * g + 1].rfind("betting ", 0), 0u) << events[2 * g + 1];
  }
}

}  // namespace
}  // namespace tablebot::sim
