// Confirmations under Telegram's flood limits: M members each place one bet at a random
// moment of one betting window, through the bet handler, the group's outbound queue and
// the Bot API stand-in program's responder (which answers 429 over 20 messages a minute
// into the group or 30 a second overall, as Telegram does).
//
//   build/bench/confirm_bench [--members 60] [--window 30] [--seed 1] [--db-dir DIR]
//
// Prints the bets booked, the confirmations delivered (a merged message counts one per
// member line), the 429 answers the queue received, the messages it gave up, and the
// time from a member's bet to the message that confirmed it (p50, p99). Without --db-dir
// it starts a throwaway MariaDB with scripts/test-db.sh and stops it at the end.
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/operator_log.h"
#include "base/runtime_state.h"
#include "betting/bet_handler.h"
#include "host/configuration.h"
#include "store/catalogue.h"
#include "store/database.h"
#include "telegram/bot_api.h"
#include "telegram/http_transport.h"
#include "telegram/outbound_queue.h"
#include "tests/support/bot_api_standin.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_database.h"
#include "tools/botapi/transcript.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tablebot;

constexpr const char* kChat = "-1001234567890";

struct Options {
  int members = 60;
  int window_seconds = 30;
  unsigned seed = 1;
  std::string db_dir;
};

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v == nullptr) return false;
    ++i;
    if (arg == "--members") {
      o.members = std::atoi(v);
    } else if (arg == "--window") {
      o.window_seconds = std::atoi(v);
    } else if (arg == "--seed") {
      o.seed = static_cast<unsigned>(std::atoi(v));
    } else if (arg == "--db-dir") {
      o.db_dir = v;
    } else {
      return false;
    }
  }
  return o.members > 0 && o.window_seconds > 0;
}

std::string Member(int t) { return std::to_string(910000000 + t); }

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
  return values[at];
}

int RunBench(const Options& o) {
  setenv("TABLEBOT_SOURCE_DIR", testing::ProjectSourceDir().c_str(), 0);
  setenv("TABLEBOT_TEST_DB_DIR", o.db_dir.c_str(), 1);
  base::DatabaseSettings db = testing::FreshDatabase("confirm_bench");
  db.pool_size = 4;
  if (db.name.empty()) return 1;
  for (int t = 0; t < o.members; ++t) {
    if (!testing::SeedMember(db, Member(t), "100000")) return 1;
  }
  testing::ConfigRow config;
  config.danbianxiazhu = 2000000000;
  config.dankexiazhu = 2000000000;
  if (!testing::SeedConfig(db, config)) return 1;

  // The stand-in program's group, with Telegram's flood limits; each confirmation line is
  // timed as it arrives.
  botapi::Transcript::Options group;
  group.chat_id = kChat;
  botapi::Transcript transcript(group);
  std::mutex seen_mutex;
  std::map<std::string, Clock::time_point> confirmed_at;  // by member
  std::map<int64_t, std::string> member_of_message;       // reply id -> member
  int64_t duplicate_lines = 0;
  testing::BotApiStandin standin(testing::BotApiStandin::Options{.tls = false});
  standin.SetResponder([&](const testing::RecordedRequest& request) {
    std::optional<testing::StandinAnswer> answer = transcript.Answer(request);
    if (!answer || answer->status != 200 || request.api_method != "sendMessage") return answer;
    const Clock::time_point now = Clock::now();
    const std::string text = request.Param("text");
    const int64_t reply_to = std::atoll(request.Param("reply_to_message_id").c_str());
    std::vector<botapi::Confirmation> lines = botapi::ParseMergedConfirmation(text, reply_to);
    if (auto one = botapi::ParseConfirmation(text, reply_to)) lines.push_back(*one);
    std::lock_guard lock(seen_mutex);
    for (botapi::Confirmation& c : lines) {
      if (c.member.empty()) c.member = member_of_message[c.reply_to];
      if (!confirmed_at.emplace(c.member, now).second) ++duplicate_lines;
    }
    return answer;
  });
  if (!standin.Start()) return 1;

  base::TelegramSettings telegram;
  telegram.token = standin.Token();
  telegram.group_chat_id = kChat;
  telegram.api_base_url = standin.BaseUrl();
  base::OperatorLog log;
  base::RuntimeState state;
  const base::MessageTexts texts = base::PrepareMessageTexts();
  host::PrepareRuntimeState(state, base::Settings{});
  state.config.Update([&](base::TableConfig& c) { c.member_limit = config.dankexiazhu; });
  telegram::CurlTransport transport(telegram);
  telegram::BotApi bot(telegram, transport);
  store::Database database(log);
  if (database.ConnectPool(db) <= 0) return 1;
  store::Catalogue catalogue(database);
  const base::OutboundSettings outbound_settings;  // the defaults: Telegram's limits
  telegram::OutboundQueue outbound(bot, outbound_settings, 100, log,
                                   [&transport] { transport.CancelRequests(); });
  outbound.Start();
  betting::BetHandler handler(catalogue, outbound, state, texts, log);
  handler.SetSideLimit(config.danbianxiazhu);
  if (catalogue.OpenGame("W1") != store::OpenOutcome::kOpened) return 1;

  // Each member once, at a random moment of the window.
  std::mt19937 random(o.seed);
  std::uniform_int_distribution<int> offset_ms(0, o.window_seconds * 1000 - 1);
  std::vector<std::pair<int, int>> schedule;  // (offset ms, member)
  for (int t = 0; t < o.members; ++t) schedule.emplace_back(offset_ms(random), t);
  std::sort(schedule.begin(), schedule.end());
  std::printf(
      "confirm_bench: %d members, one bet each within %d s; budgets %d/min per chat "
      "(burst %d), %d/s overall; the stand-in answers 429 over Telegram's limits\n",
      o.members, o.window_seconds, outbound_settings.chat_per_minute, outbound_settings.chat_burst,
      outbound_settings.overall_per_second);

  std::map<std::string, Clock::time_point> bet_at;
  const Clock::time_point start = Clock::now();
  int message_id = 1000;
  for (const auto& [at, t] : schedule) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(at));
    const std::string id = std::to_string(++message_id);
    {
      std::lock_guard lock(seen_mutex);
      member_of_message[message_id] = Member(t);
    }
    bet_at[Member(t)] = Clock::now();
    handler.HandleBetMessage(
        {"庄" + std::to_string(100 + t), Member(t), id, "会员" + std::to_string(t), "W1"});
  }
  const Clock::time_point last_bet = Clock::now();
  outbound.WaitIdle(std::chrono::minutes(5));
  const double drained_s = std::chrono::duration<double>(Clock::now() - last_bet).count();

  const std::string booked = testing::QueryValue(db, "select count(*) from play where ju='W1'");
  std::vector<double> latency_ms;
  size_t delivered = 0;
  {
    std::lock_guard lock(seen_mutex);
    for (const auto& [member, at] : bet_at) {
      const auto found = confirmed_at.find(member);
      if (found == confirmed_at.end()) continue;
      ++delivered;
      latency_ms.push_back(std::chrono::duration<double, std::milli>(found->second - at).count());
    }
  }
  const telegram::OutboundStats stats = outbound.Stats();
  std::printf("  %-44s %8s\n", "bets booked", booked.c_str());
  std::printf("  %-44s %8zu%s\n", "confirmations delivered", delivered,
              std::to_string(delivered) == booked ? " (= bets booked)" : " (MISSING)");
  std::printf("  %-44s %8lld\n", "confirmation lines delivered twice",
              static_cast<long long>(duplicate_lines));
  std::printf("  %-44s %8lld (%lld merged)\n", "messages sent", static_cast<long long>(stats.sent),
              static_cast<long long>(stats.merged));
  std::printf("  %-44s %8lld\n", "429 answers received",
              static_cast<long long>(stats.too_many_requests));
  std::printf("  %-44s %8lld\n", "messages given up", static_cast<long long>(stats.given_up));
  std::printf("  %-44s %8.0f ms\n", "bet -> confirmation p50", Percentile(latency_ms, 0.50));
  std::printf("  %-44s %8.0f ms\n", "bet -> confirmation p99", Percentile(latency_ms, 0.99));
  std::printf("  %-44s %8.1f s\n", "queue empty after the last bet", drained_s);
  outbound.Shutdown();
  database.ClosePool();
  standin.Stop();
  return std::to_string(delivered) == booked && stats.given_up == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [--members M] [--window S] [--seed N] [--db-dir DIR]\n",
                 argv[0]);
    return 2;
  }
  return testing::WithBenchServer(options.db_dir, "confirm-bench",
                                  [&] { return RunBench(options); });
}
