// The game lifecycle's time from a game's Result to being ready for the next game's opening:
// the feed message handed in until it is carried out on the lifecycle's thread (the result
// recorded and paid, the photo queued, the result table listed and its picture queued, the
// roads read and their picture queued), with a table of N members and the road picture on.
// Then the time until the group (the Bot API stand-in) had everything queued for it.
//
//   QT_QPA_PLATFORM=offscreen build/bench/lifecycle_bench [--members 500] [--runs 5]
//                                                          [--db-dir DIR]
//
// Without --db-dir it starts a throwaway server with scripts/test-db.sh in a temporary
// directory and stops it at the end; with --db-dir it uses the server that
// `scripts/test-db.sh start DIR` started. Each member stakes 100 on the player and the
// banker wins, so no payout weighs on the figure: what is left is the lifecycle's own
// work, and whatever drawing it waits for.
#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/message_texts.h"
#include "base/operator_log.h"
#include "base/runtime_state.h"
#include "base/settings.h"
#include "core/result_photo_keys.h"
#include "feed/feed_message.h"
#include "feed/game_lifecycle.h"
#include "settlement/result_picture.h"
#include "settlement/settlement.h"
#include "store/catalogue.h"
#include "store/database.h"
#include "telegram/bot_api.h"
#include "telegram/http_transport.h"
#include "telegram/outbound_queue.h"
#include "tests/support/bot_api_standin.h"
#include "tests/support/outbound_settings.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_database.h"
#include "tests/support/test_env.h"

namespace {

using namespace tablebot;
using Clock = std::chrono::steady_clock;

struct Options {
  int members = 500;
  int runs = 5;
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
    } else if (arg == "--runs") {
      o.runs = std::atoi(v);
    } else if (arg == "--db-dir") {
      o.db_dir = v;
    } else {
      return false;
    }
  }
  return o.members > 0 && o.runs > 0;
}

// One losing bet of 100 per member.
bool InsertBets(const base::DatabaseSettings& db, const std::string& game, int members) {
  std::string values;
  for (int i = 0; i < members; ++i) {
    const std::string member = "m" + std::to_string(i);
    values += (values.empty() ? "" : ",") + std::string("('") + member + "','会员" +
              std::to_string(i) + "','" + game + "','闲',100,now(),1,'0')";
  }
  return testing::ExecSql(
      db, "insert into play (userid,name,ju,fangwei,jine,time,peilv,zhuangtai) values " + values);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int RunBench(const Options& o) {
  setenv("TABLEBOT_SOURCE_DIR", testing::ProjectSourceDir().c_str(), 0);
  setenv("TABLEBOT_TEST_DB_DIR", o.db_dir.c_str(), 1);
  base::DatabaseSettings db = testing::FreshDatabase("lifecycle_bench");
  if (db.name.empty()) return 1;
  testing::BotApiStandin::Options standin_options;
  standin_options.tls = false;
  testing::BotApiStandin standin(standin_options);
  if (!standin.Start()) return 1;

  base::OperatorLog log;
  base::RuntimeState state;
  const base::MessageTexts texts = base::PrepareMessageTexts();
  base::Settings settings;
  settings.telegram.token = standin.Token();
  settings.telegram.group_chat_id = "-1001234567890";
  settings.telegram.api_base_url = standin.BaseUrl();
  settings.behaviour.picture_dir = testing::MakeTempDir("lifecycle-bench");
  settings.behaviour.title_image = testing::ProjectSourceDir() + "/images/title.png";
  settings.behaviour.road_picture = 1;
  for (const core::PhotoKey& key : core::PhotoKeys()) {
    settings.media.result_photo_ids[key.pattern] = std::string("id-") + key.key;
  }
  store::Database database(log);
  if (database.ConnectPool(db) == 0) return 1;
  store::Catalogue catalogue(database);
  telegram::CurlTransport transport(settings.telegram);
  telegram::BotApi bot(settings.telegram, transport);
  telegram::OutboundQueue outbound(bot, testing::UnlimitedOutbound(), 1, log);
  outbound.Start();
  settlement::Settlement settlement(catalogue, settings, log, outbound);
  feed::GameLifecycle lifecycle(state, texts, settings, log, outbound, catalogue, settlement, {},
                                {}, settlement::PictureDirectory(settings.behaviour));

  std::printf("lifecycle_bench: a result table of %d members and the road picture, %d runs\n",
              o.members, o.runs);
  std::vector<double> handled_ms, delivered_ms;
  for (int run = 0; run < o.runs; ++run) {
    const std::string game = "LB" + std::to_string(run);
    state.skip_video_wait = true;
    const int64_t stop_ms = (static_cast<int64_t>(std::time(nullptr)) + 600) * 1000;
    lifecycle.HandleFeedMessage(
        feed::DecodeFeedMessage(R"({"action":"Betting","data":{"hId":1,"tId":7,"state":1,"rId":")" +
                                game + R"(","stopTime":)" + std::to_string(stop_ms) + "}}"));
    if (!InsertBets(db, game, o.members) || !outbound.WaitIdle(std::chrono::seconds(30))) return 1;
    standin.Clear();

    const auto start = Clock::now();
    lifecycle.HandleFeedMessage(feed::DecodeFeedMessage(R"({"action":"Result","data":{"rId":")" +
                                                        game + R"(","tId":7,"result":"1"}})"));
    const auto handled = Clock::now();
    if (!outbound.WaitIdle(std::chrono::seconds(60))) return 1;
    const auto delivered = Clock::now();
    const size_t photos = standin.RequestsFor("sendPhoto").size();
    handled_ms.push_back(std::chrono::duration<double, std::milli>(handled - start).count());
    delivered_ms.push_back(std::chrono::duration<double, std::milli>(delivered - start).count());
    std::printf(
        "run %d: lifecycle thread, Result to ready for the next opening %.1f ms; "
        "photo, table and roads delivered after %.1f ms (%zu photos)\n",
        run + 1, handled_ms.back(), delivered_ms.back(), photos);
  }
  std::printf("median: ready for the next opening %.1f ms; delivered %.1f ms\n", Median(handled_ms),
              Median(delivered_ms));
  lifecycle.Shutdown();
  outbound.Shutdown();
  database.ClosePool();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [--members N] [--runs R] [--db-dir DIR]\n", argv[0]);
    return 2;
  }
  return testing::WithBenchServer(options.db_dir, "lifecycle-bench",
                                  [&] { return RunBench(options); });
}
