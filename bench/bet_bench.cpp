// Bet throughput: HandleBetMessage end to end against a real MariaDB and a Bot API
// stand-in that answers at once, next to the raw booking transaction on the same server.
//
//   build/bench/bet_bench [--members 50] [--bets 2000] [--pool 20] [--tls]
//                         [--covering-index] [--keep-answers] [--db-dir DIR]
//
// Without --db-dir it starts a throwaway server with scripts/test-db.sh in a temporary
// directory and stops it at the end; with --db-dir it uses the server that
// `scripts/test-db.sh start DIR` started. Every phase runs M threads at once (one member
// each) for the same total number of bets:
//   handler   HandleBetMessage("庄100"/"闲100") → checks against the stakes in memory,
//             booking through the group commit, confirmation queued; latency is message
//             in → booked and its confirmation queued; every confirmation must arrive
//   raw       the booking transaction alone through Connector/C, one connection per
//             thread: conditional debit, turnover, one insert, commit
// and, to show where the time goes, pieces one at a time: the validation reads the
// handler once made for every bet (through the catalogue and raw), Catalogue::BookBets,
// the same through the group commit, and the confirmation request alone. --tls puts the
// stand-in behind TLS, as toward Telegram; --covering-index adds indexes on
// (ju, fangwei, jine) and (ju, userid, jine) to see what the stake sums cost;
// --keep-answers keeps the handler's answers in the outbox as the program does (a row
// with each booking, its mark once delivered), to see what that costs.
#include <mysql.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/lease_fence.h"
#include "base/operator_log.h"
#include "base/runtime_state.h"
#include "base/text_tools.h"
#include "betting/answer_keeper.h"
#include "betting/bet_handler.h"
#include "betting/confirmation.h"
#include "host/configuration.h"
#include "store/catalogue.h"
#include "store/database.h"
#include "store/group_commit.h"
#include "telegram/bot_api.h"
#include "telegram/encoding.h"
#include "telegram/http_transport.h"
#include "telegram/outbound_queue.h"
#include "tests/support/bot_api_standin.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_database.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tablebot;

struct Options {
  int members = 50;
  int bets = 2000;
  int pool = 20;
  bool tls = false;
  bool covering = false;  // add indexes that cover the stake sums (an experiment)
  bool keep_answers = false;
  std::string db_dir;
};

struct PhaseResult {
  double seconds = 0;
  std::vector<double> latencies_ms;
  int done = 0;
};

// Runs `threads` threads at once, each calling `step(thread, i)` `per_thread` times.
PhaseResult RunPhase(int threads, int per_thread, const std::function<bool(int, int)>& step) {
  std::vector<std::vector<double>> latencies(threads);
  std::atomic<int> done{0};
  std::latch start(threads + 1);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      latencies[t].reserve(per_thread);
      start.arrive_and_wait();
      for (int i = 0; i < per_thread; ++i) {
        auto begin = Clock::now();
        if (step(t, i)) done.fetch_add(1);
        latencies[t].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      }
    });
  }
  start.arrive_and_wait();
  auto begin = Clock::now();
  for (auto& worker : workers) worker.join();
  PhaseResult result;
  result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  for (auto& list : latencies) {
    result.latencies_ms.insert(result.latencies_ms.end(), list.begin(), list.end());
  }
  std::sort(result.latencies_ms.begin(), result.latencies_ms.end());
  result.done = done.load();
  return result;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t at = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

double Rate(const PhaseResult& r) { return r.seconds > 0 ? r.latencies_ms.size() / r.seconds : 0; }

void Print(const char* name, const char* unit, const PhaseResult& r) {
  std::printf("  %-40s %9.0f %-7s p50 %7.2f ms  p99 %7.2f ms  (%d/%zu ok)\n", name, Rate(r), unit,
              Percentile(r.latencies_ms, 0.50), Percentile(r.latencies_ms, 0.99), r.done,
              r.latencies_ms.size());
}

// One Connector/C connection of its own (the raw phases do not use the pool).
MYSQL* Connect(const base::DatabaseSettings& db) {
  MYSQL* handle = mysql_init(nullptr);
  if (handle == nullptr) return nullptr;
  mysql_options(handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned int protocol = MYSQL_PROTOCOL_SOCKET;
  mysql_options(handle, MYSQL_OPT_PROTOCOL, &protocol);
  if (mysql_real_connect(handle, "localhost", db.user.c_str(), db.password.c_str(), db.name.c_str(),
                         0, db.socket.c_str(), 0) == nullptr) {
    std::fprintf(stderr, "connect: %s\n", mysql_error(handle));
    mysql_close(handle);
    return nullptr;
  }
  return handle;
}

bool Run(MYSQL* handle, const std::string& sql, uint64_t* affected = nullptr) {
  if (mysql_real_query(handle, sql.data(), sql.size()) != 0) return false;
  MYSQL_RES* result = mysql_store_result(handle);
  if (result != nullptr) mysql_free_result(result);
  if (affected != nullptr) *affected = mysql_affected_rows(handle);
  return mysql_field_count(handle) == 0 || result != nullptr;
}

std::string Member(int t) { return "b" + std::to_string(t); }

// The stand-in's HTTP library listens with a backlog of 5: with M clients connecting at
// once the kernel drops SYNs and the clients retry after 1 s, 3 s, ..., which would be
// measured here as handler latency. Listening again on the same socket with a longer
// queue (allowed on Linux) takes that artefact out. Returns whether the socket was found.
bool WidenListenBacklog(int port) {
  for (int fd = 0; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t length = sizeof(listening);
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) {
      continue;
    }
    sockaddr_storage address{};
    socklen_t address_length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_length) != 0) continue;
    if (address.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port) != port) continue;
    return listen(fd, SOMAXCONN) == 0;
  }
  return false;
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--tls") {
      o.tls = true;
    } else if (arg == "--covering-index") {
      o.covering = true;
    } else if (arg == "--keep-answers") {
      o.keep_answers = true;
    } else if (arg == "--members" && (v = next())) {
      o.members = std::atoi(v);
    } else if (arg == "--bets" && (v = next())) {
      o.bets = std::atoi(v);
    } else if (arg == "--pool" && (v = next())) {
      o.pool = std::atoi(v);
    } else if (arg == "--db-dir" && (v = next())) {
      o.db_dir = v;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--members M] [--bets N] [--pool P] [--tls] [--covering-index] "
                   "[--keep-answers] [--db-dir DIR]\n",
                   argv[0]);
      return false;
    }
  }
  return o.members > 0 && o.bets >= o.members && o.pool > 0;
}

int RunBench(const Options& o) {
  const std::string source = testing::ProjectSourceDir();
  setenv("TABLEBOT_SOURCE_DIR", source.c_str(), 0);
  setenv("TABLEBOT_TEST_DB_DIR", o.db_dir.c_str(), 1);
  base::DatabaseSettings db = testing::FreshDatabase("bet_bench");
  db.pool_size = o.pool;
  if (db.name.empty()) return 1;
  const int per_thread = o.bets / o.members;
  const int total = per_thread * o.members;

  for (int t = 0; t < o.members; ++t) {
    if (!testing::SeedMember(db, Member(t), "1000000000")) return 1;
  }
  testing::ConfigRow config;
  config.danbianxiazhu = 2000000000;
  config.dankexiazhu = 2000000000;
  if (!testing::SeedConfig(db, config)) return 1;
  if (o.covering &&
      !testing::ExecSql(db,
                        "alter table play add index bench_side_sum (ju, fangwei, jine), "
                        "add index bench_member_sum (ju, userid, jine)")) {
    return 1;
  }

  // The stand-in answers every request at once with Telegram's default answer.
  testing::BotApiStandin::Options standin_options;
  standin_options.tls = o.tls;
  standin_options.keep_alive = true;  // as Telegram does: the queue keeps its connection
  base::TelegramSettings telegram;
  if (o.tls) {
    const testing::TestCerts& certs = testing::SharedTestCerts();
    if (!certs.ok()) {
      std::fprintf(stderr, "test certificates: %s\n", certs.error.c_str());
      return 1;
    }
    standin_options.cert_file = certs.cert_file;
    standin_options.key_file = certs.key_file;
    telegram.ca_file = certs.ca_file;
  }
  testing::BotApiStandin standin(standin_options);
  if (!standin.Start()) {
    std::fprintf(stderr, "stand-in did not start\n");
    return 1;
  }
  if (!WidenListenBacklog(standin.Port())) {
    std::fprintf(stderr, "note: the stand-in's listen queue stays at its default\n");
  }
  telegram.token = standin.Token();
  telegram.group_chat_id = "-1001234567890";
  telegram.api_base_url = standin.BaseUrl();

  base::OperatorLog log;
  base::RuntimeState state;
  const base::MessageTexts texts = base::PrepareMessageTexts();
  host::PrepareRuntimeState(state, base::Settings{});
  state.config.Update([&](base::TableConfig& c) { c.member_limit = config.dankexiazhu; });

  telegram::CurlTransport transport(telegram);
  telegram::BotApi bot(telegram, transport);
  store::Database database(log);
  if (database.ConnectPool(db) != o.pool) {
    std::fprintf(stderr, "pool: fewer than %d connections\n", o.pool);
    return 1;
  }
  store::Catalogue catalogue(database);
  // Budgets out of the way: this bench measures booking, not Telegram's flood limits.
  base::OutboundSettings unlimited;
  unlimited.chat_per_minute = unlimited.chat_burst = unlimited.overall_per_second = 1000000;
  unlimited.merge_horizon_seconds = 0;
  telegram::OutboundQueue outbound(bot, unlimited, 1, log);
  betting::BetHandler handler(catalogue, outbound, state, texts, log);
  base::LeaseFence no_lease;  // the bench holds no lease: answers are kept under number 0
  std::unique_ptr<betting::AnswerKeeper> answers;
  if (o.keep_answers) {
    answers = std::make_unique<betting::AnswerKeeper>(catalogue, outbound, no_lease, log);
    outbound.SetAnswerTracker(answers.get());
    handler.SetAnswerKeeper(answers.get());
    answers->Start();
  }
  outbound.Start();
  handler.SetSideLimit(config.danbianxiazhu);

  std::printf("bet_bench: %d members at once, %d bets, pool %d, stand-in over %s%s%s\n", o.members,
              total, o.pool, o.tls ? "https" : "http", o.covering ? ", covering sum indexes" : "",
              o.keep_answers ? ", answers kept in the outbox" : "");

  // 1. The handler end to end. Even members bet banker, odd ones player.
  if (catalogue.OpenGame("B1") != store::OpenOutcome::kOpened) return 1;
  std::atomic<int> message_id{1};
  PhaseResult handler_run = RunPhase(o.members, per_thread, [&](int t, int) {
    handler.HandleBetMessage({t % 2 == 0 ? "庄100" : "闲100", Member(t),
                              std::to_string(message_id.fetch_add(1)), "bench", "B1"});
    return true;
  });
  // The handler returns once booked; its confirmations are sent by the queue's thread,
  // merged when more wait than it would send in the next moment (delivered counts each).
  outbound.WaitIdle(std::chrono::seconds(120));
  const telegram::OutboundStats sent = outbound.Stats();
  handler_run.done = static_cast<int>(sent.delivered);
  std::printf("  confirmations: %lld delivered in %lld requests (%lld merged), %lld given up\n",
              static_cast<long long>(sent.delivered), static_cast<long long>(sent.sent),
              static_cast<long long>(sent.merged), static_cast<long long>(sent.given_up));
  if (sent.delivered != total) {
    for (const auto& line : log.StampedLines()) {
      if (line.find(" WARN ") != std::string::npos || line.find(" ERROR ") != std::string::npos) {
        std::printf("  log: %s\n", line.c_str());
      }
    }
  }

  // 1b. The same with the confirmations sent once the phase is over: the stand-in answers
  // them on this machine's two cores, which Telegram's servers do not, so this is the
  // handler's own rate.
  telegram::OutboundQueue held(bot, unlimited, 1, log);
  betting::BetHandler held_handler(catalogue, held, state, texts, log);
  held_handler.SetSideLimit(config.danbianxiazhu);
  if (catalogue.OpenGame("B2") != store::OpenOutcome::kOpened) return 1;
  PhaseResult held_run = RunPhase(o.members, per_thread, [&](int t, int) {
    held_handler.HandleBetMessage({t % 2 == 0 ? "庄100" : "闲100", Member(t),
                                   std::to_string(message_id.fetch_add(1)), "bench", "B2"});
    return true;
  });
  held.Start();
  held.WaitIdle(std::chrono::seconds(120));
  held_run.done = static_cast<int>(held.Stats().delivered);

  // 2. The raw booking transaction, one connection per thread.
  std::vector<MYSQL*> raw(o.members, nullptr);
  for (auto& handle : raw) {
    handle = Connect(db);
    if (handle == nullptr) return 1;
  }
  PhaseResult raw_run = RunPhase(o.members, per_thread, [&](int t, int) {
    MYSQL* h = raw[t];
    const std::string m = "'" + Member(t) + "'";
    uint64_t debited = 0;
    bool ok =
        Run(h, "START TRANSACTION") &&
        Run(h, "update user SET yue=yue-100 where userid=" + m + " and yue>=100", &debited) &&
        debited == 1 && Run(h, "update user SET liushui=liushui+100 where userid=" + m) &&
        Run(h, "insert into play (userid,name,ju,fangwei,jine,time,peilv,zhuangtai) values (" + m +
                   ",'bench','R1','庄',100,now(),0.95,'0')") &&
        Run(h, "COMMIT");
    if (!ok) Run(h, "ROLLBACK");
    return ok;
  });

  // 3. The pieces of the handler, one at a time.
  PhaseResult reads_catalogue = RunPhase(o.members, per_thread, [&](int t, int) {
    return catalogue.ReadGameStakes("B1", Member(t)).has_value();
  });
  PhaseResult reads_raw = RunPhase(o.members, per_thread, [&](int t, int) {
    MYSQL* h = raw[t];
    const std::string m = "'" + Member(t) + "'";
    return Run(h, "SELECT  *  from play where userid=" + m + "  and ju='B1' and fangwei='闲';") &&
           Run(h, "SELECT  sum(jine)  from play where fangwei='庄' and ju='B1';") &&
           Run(h, "SELECT  sum(jine)  from play where fangwei='闲' and ju='B1';") &&
           Run(h, "SELECT * from user where userid=" + m + ";") &&
           Run(h, "SELECT  sum(jine)  from play where userid=" + m + "  and ju='B1';");
  });
  if (catalogue.OpenGame("C1") != store::OpenOutcome::kOpened) return 1;
  std::atomic<int> delivery{0};
  PhaseResult book_catalogue = RunPhase(o.members, per_thread, [&](int t, int) {
    store::BetRecord record{"C1", Member(t), 100, "庄", 0.95, "bench"};
    const std::string key = "c:" + std::to_string(delivery.fetch_add(1));
    return catalogue.BookBets(Member(t), 100, {record}, key).outcome ==
           store::BookingOutcome::kBooked;
  });
  if (catalogue.OpenGame("D1") != store::OpenOutcome::kOpened) return 1;
  store::GroupCommit group_commit(catalogue);
  PhaseResult book_grouped = RunPhase(o.members, per_thread, [&](int t, int) {
    store::BetRecord record{"D1", Member(t), 100, "庄", 0.95, "bench"};
    const std::string key = "d:" + std::to_string(delivery.fetch_add(1));
    return group_commit.Book({Member(t), 100, {record}, key}).outcome ==
           store::BookingOutcome::kBooked;
  });
  betting::SideTotals totals;
  totals[core::Side::kBanker] = 100;
  const betting::ConfirmationTexts confirmation_texts = betting::ConfirmationTexts::Prepare(texts);
  const std::string confirmation = betting::ComposeConfirmation(
      confirmation_texts, "B1", betting::ComposeConfirmationBody(totals, confirmation_texts), 1000);
  PhaseResult send_only = RunPhase(o.members, per_thread, [&](int, int) {
    return telegram::ResponseOk(bot.SendConfirmationReply(confirmation, "1"));
  });

  std::printf("\n");
  Print("handler end to end (confirmed)", "bets/s", handler_run);
  Print("raw booking transaction", "txn/s", raw_run);
  std::printf("  %-40s %9.2f\n", "ratio handler / raw", Rate(handler_run) / Rate(raw_run));
  Print("handler, confirmations sent after", "bets/s", held_run);
  std::printf("  %-40s %9.2f\n", "ratio of that / raw", Rate(held_run) / Rate(raw_run));
  std::printf("\n  pieces of one handled bet, same concurrency:\n");
  Print("validation read (grouped) via the catalogue", "sets/s", reads_catalogue);
  Print("5 single validation reads raw", "sets/s", reads_raw);
  Print("Catalogue::BookBets", "txn/s", book_catalogue);
  Print("the same through the group commit", "bets/s", book_grouped);
  Print("confirmation request alone", "req/s", send_only);

  for (MYSQL* handle : raw) mysql_close(handle);
  // In the program's order: the queue (which reports to the keeper), the keeper, the pool.
  outbound.Shutdown();
  if (answers) answers->Stop();
  database.ClosePool();
  standin.Stop();
  return handler_run.done == total && held_run.done == total && raw_run.done == total ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) return 2;
  return testing::WithBenchServer(options.db_dir, "bet-bench", [&] { return RunBench(options); });
}
