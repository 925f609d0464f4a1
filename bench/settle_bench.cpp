// Settlement speed: the time from a game's Result to its last payout, next to the raw
// single-bet payout transaction on the same server.
//
//   build/bench/settle_bench [--winners 1000] [--bets 2000] [--members 50] [--runs 3]
//                            [--db-dir DIR]
//
// Without --db-dir it starts a throwaway server with scripts/test-db.sh in a temporary
// directory and stops it at the end; with --db-dir it uses the server that
// `scripts/test-db.sh start DIR` started. Each run books M bets of a fresh game over the
// members (N of them on the banker at 0.95, the rest on the player), closes the game and
// times Settlement::SettleResult with a banker win: the result recorded, every winning bet
// paid, the game settled. Then N single-bet payout transactions through Connector/C on
// one connection (mark the bet paid, credit, ledger row, commit) give the raw figure; the
// ratio is the settlement's time over N raw transactions.
#include <mysql.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/operator_log.h"
#include "base/settings.h"
#include "settlement/settlement.h"
#include "store/catalogue.h"
#include "store/database.h"
#include "telegram/bot_api.h"
#include "telegram/http_transport.h"
#include "telegram/outbound_queue.h"
#include "tests/support/outbound_settings.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_database.h"

namespace {

using namespace tablebot;
using Clock = std::chrono::steady_clock;

struct Options {
  int winners = 1000;
  int bets = 2000;
  int members = 50;
  int runs = 3;
  std::string db_dir;
};

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v == nullptr) return false;
    ++i;
    if (arg == "--winners") {
      o.winners = std::atoi(v);
    } else if (arg == "--bets") {
      o.bets = std::atoi(v);
    } else if (arg == "--members") {
      o.members = std::atoi(v);
    } else if (arg == "--runs") {
      o.runs = std::atoi(v);
    } else if (arg == "--db-dir") {
      o.db_dir = v;
    } else {
      return false;
    }
  }
  return o.winners > 0 && o.bets >= o.winners && o.members > 0 && o.runs > 0;
}

std::string Member(int i) { return "s" + std::to_string(i); }

// `bets` bet rows of `game`, `winners` of them on the banker, in statements of 500 rows.
bool InsertBets(const base::DatabaseSettings& db, const std::string& game, const Options& o) {
  std::string values;
  for (int i = 0; i < o.bets; ++i) {
    const bool banker = i < o.winners;
    const std::string member = Member(i % o.members);
    values += (values.empty() ? "" : ",") + std::string("('") + member + "','" + member + "','" +
              game + "','" + (banker ? "庄" : "闲") + "',100,now()," + (banker ? "0.95" : "1") +
              ",'0')";
    if ((i + 1) % 500 == 0 || i + 1 == o.bets) {
      if (!testing::ExecSql(db,
                            "insert into play (userid,name,ju,fangwei,jine,time,peilv,zhuangtai) "
                            "values " +
                                values)) {
        return false;
      }
      values.clear();
    }
  }
  return true;
}

// N single-bet payout transactions over the text protocol: seconds in all.
double RawPayouts(const base::DatabaseSettings& db, const std::string& game, int n, int members) {
  MYSQL* c = mysql_init(nullptr);
  if (mysql_real_connect(c, "localhost", db.user.c_str(), db.password.c_str(), db.name.c_str(), 0,
                         db.socket.c_str(), 0) == nullptr) {
    std::fprintf(stderr, "raw: %s\n", mysql_error(c));
    return -1;
  }
  mysql_set_character_set(c, "utf8mb4");
  std::vector<std::string> ids;
  if (mysql_query(
          c,
          ("select id from play where ju='" + game + "' and fangwei='庄' order by id").c_str()) ==
      0) {
    MYSQL_RES* rows = mysql_store_result(c);
    while (MYSQL_ROW row = mysql_fetch_row(rows)) ids.emplace_back(row[0]);
    mysql_free_result(rows);
  }
  const auto start = Clock::now();
  int done = 0;
  for (int i = 0; i < n && i < static_cast<int>(ids.size()); ++i) {
    const std::string member = Member(i % members);
    const bool ok =
        mysql_query(c, "BEGIN") == 0 &&
        mysql_query(
            c, ("UPDATE play SET peifu=95 WHERE id=" + ids[i] + " AND peifu IS NULL").c_str()) ==
            0 &&
        mysql_query(c, ("UPDATE user SET yue=yue+195 WHERE userid='" + member + "'").c_str()) ==
            0 &&
        mysql_query(c,
                    ("INSERT INTO ledger (userid, amount, kind, cause, ju, note, time) "
                     "VALUES ('" +
                     member + "', 195, 'payout', 'raw:" + ids[i] + "', '" + game + "', '', now())")
                        .c_str()) == 0 &&
        mysql_query(c, "COMMIT") == 0;
    if (!ok) std::fprintf(stderr, "raw: %s\n", mysql_error(c));
    done += ok;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  mysql_close(c);
  return done == n ? seconds : -1;
}

int RunBench(const Options& o) {
  setenv("TABLEBOT_SOURCE_DIR", testing::ProjectSourceDir().c_str(), 0);
  setenv("TABLEBOT_TEST_DB_DIR", o.db_dir.c_str(), 1);
  base::DatabaseSettings db = testing::FreshDatabase("settle_bench");
  if (db.name.empty()) return 1;
  db.pool_size = 4;
  for (int i = 0; i < o.members; ++i) {
    if (!testing::SeedMember(db, Member(i), "1000000")) return 1;
  }
  base::OperatorLog log;
  base::Settings settings;
  settings.telegram.token = "1:bench";
  settings.telegram.group_chat_id = "-1001234567890";
  settings.telegram.api_base_url = "http://127.0.0.1:9";  // never called: nothing is posted
  store::Database database(log);
  if (database.ConnectPool(db) == 0) return 1;
  store::Catalogue catalogue(database);
  telegram::CurlTransport transport(settings.telegram);
  telegram::BotApi bot(settings.telegram, transport);
  telegram::OutboundQueue outbound(bot, testing::UnlimitedOutbound(), 1, log);
  settlement::Settlement settlement(catalogue, settings, log, outbound);

  std::printf("settle_bench: %d winners of %d bets over %d members, %d runs\n", o.winners, o.bets,
              o.members, o.runs);
  int failures = 0;
  for (int run = 0; run < o.runs; ++run) {
    const std::string game = "SB" + std::to_string(run);
    const std::string raw_game = "RAW" + std::to_string(run);
    if (catalogue.OpenGame(game) != store::OpenOutcome::kOpened || !InsertBets(db, game, o) ||
        !catalogue.CloseGame(game) || !InsertBets(db, raw_game, o)) {
      return 1;
    }
    const auto start = Clock::now();
    const settlement::ResultSettlement settled =
        settlement.SettleResult(game, settlement::ResultRecordOf("1", false));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double raw = RawPayouts(db, raw_game, o.winners, o.members);
    const bool complete = settled.summary.complete && settled.summary.paid == o.winners;
    failures += !complete || raw < 0;
    std::printf(
        "run %d: settlement %.3f s (%d paid%s); raw single-bet payout %.3f ms each, x %d = "
        "%.3f s; ratio %.2f\n",
        run + 1, seconds, settled.summary.paid, complete ? "" : ", INCOMPLETE",
        raw * 1000 / o.winners, o.winners, raw, raw > 0 ? seconds / raw : 0.0);
  }
  database.ClosePool();
  return failures == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s [--winners N] [--bets M] [--members K] [--runs R] [--db-dir DIR]\n",
                 argv[0]);
    return 2;
  }
  return testing::WithBenchServer(options.db_dir, "settle-bench",
                                  [&] { return RunBench(options); });
}
