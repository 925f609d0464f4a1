// member_simulator: group members typing into the bot's group, delivered as Telegram
// webhook updates over verified TLS with the webhook's secret token.
//
// With --feed it watches the table (the same feed the bot reads) and times its posts by
// each game: one bet as betting opens (usually before the bot's window), --bets-per-game
// posts inside the window, one bet after it closes. Without --feed it posts one message
// every --interval-ms. Exits 0 only if every POST was answered 200 (with
// --tolerate-unanswered, failed posts are counted but do not fail the run: the bot may be
// down on purpose).
#include <json/json.h>
#include <QCoreApplication>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>

#include "tools/simulator/command_line.h"
#include "tools/simulator/control_file.h"
#include "tools/simulator/log_line.h"
#include "tools/simulator/member_script.h"
#include "tools/simulator/webhook_poster.h"

namespace {

using namespace tablebot::sim;
using Clock = WebhookPoster::Clock;

std::atomic<bool> stop_requested{false};

extern "C" void OnStopSignal(int) { stop_requested = true; }

constexpr const char* kUsage =
    "usage: member_simulator --url https://HOST:PORT/PATH --ca FILE --chat-id ID\n"
    "                        (--secret S | --secret-file FILE) [options]\n"
    "  --members N            simulated members (default 6); ids from --first-member-id\n"
    "  --first-member-id N    Telegram user id of the first member (default 910000001)\n"
    "  --bets-per-game K      posts inside each betting window, with --feed (default 6)\n"
    "  --feed ws://HOST:PORT/TOKEN | --feed-file FILE\n"
    "                         watch the table to time posts by its betting windows\n"
    "  --games N              with --feed: stop after N results; 0 = no limit (default 0)\n"
    "  --interval-ms N        without --feed: one post every N ms (default 1000)\n"
    "  --duration-seconds N   stop after N seconds; 0 = no limit (default 60)\n"
    "  --seed N               choice of texts and members (default 1)\n"
    "  --bot-username NAME    the bot's username in reply posts (default tablebot_demo_bot)\n"
    "  --reconnect            reopen the feed a second after it drops (until --games results)\n"
    "  --tolerate-unanswered  exit 0 even when some posts got no 200 (the bot was down)\n"
    "  --control-file FILE    faults asked for while playing: lines appended to FILE are read\n"
    "                         (and the file removed) every 200 ms: \"repeat N K\" (the next N\n"
    "                         posts delivered K times each), \"burst N\" (N bets at once),\n"
    "                         \"skew S T\" (posts within T seconds dated S seconds off)\n";

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Plans the posts of each game from the table's Betting messages.
class MemberRun : public QObject {
 public:
  MemberRun(std::vector<Member> members, std::uint64_t seed, int bets_per_game, int games,
            WebhookPoster& poster)
      : members_(std::move(members)),
        script_(seed),
        bets_per_game_(bets_per_game),
        games_(games),
        poster_(poster) {}

  void WatchFeed(const std::string& feed_url, bool reconnect) {
    connect(&feed_, &QWebSocket::connected, this,
            [] { PrintLogLine("members", "feed connected"); });
    // Covers both a closed feed and one that never opened. Posts still queued (the late
    // bet of the last game) go out in Finish().
    connect(&feed_, &QWebSocket::stateChanged, this,
            [this, feed_url, reconnect](QAbstractSocket::SocketState state) {
              if (state != QAbstractSocket::UnconnectedState) return;
              PrintLogLine("members", "feed closed");
              if (!reconnect) {
                QCoreApplication::exit(0);
                return;
              }
              QTimer::singleShot(1000, this, [this, feed_url] {
                feed_.open(QUrl(QString::fromStdString(feed_url)));
              });
            });
    connect(&feed_, &QWebSocket::textMessageReceived, this,
            [this](const QString& text) { OnFeedMessage(text.toStdString()); });
    feed_.open(QUrl(QString::fromStdString(feed_url)));
  }

  void PostSteadily(int interval_ms) {
    connect(&steady_, &QTimer::timeout, this, [this] {
      const Member& member = NextMember();
      poster_.Enqueue(Clock::now(), {member, script_.Next(member), "steady"});
    });
    steady_.start(interval_ms);
  }

  // N plain bets from random members at once: bets in a game's opening second, or a
  // backlog crossing its Result, depending on when it is asked for.
  void Burst(int count) {
    const auto now = Clock::now();
    for (int i = 0; i < count; ++i) {
      const Member& member = RandomMember();
      poster_.Enqueue(now, {member, script_.PlainBet(member), "burst"});
    }
  }

  void Stop() {
    steady_.stop();
    feed_.abort();
  }

 private:
  const Member& RandomMember() { return members_[script_.Pick(members_.size())]; }
  // Members take turns, so every habit shows up in a short run.
  const Member& NextMember() { return members_[next_member_++ % members_.size()]; }

  void OnFeedMessage(const std::string& text) {
    Json::Value message;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &message, &errors) ||
        !message.isObject()) {
      return;
    }
    const std::string action = message.get("action", "").asString();
    if (action == "Login") {
      PrintLogLine("members", "feed login: " + message.get("msg", "").asString());
    } else if (action == "Betting" && message["data"].get("state", 0).asInt() == 1) {
      PlanGame(message["data"].get("stopTime", 0).asInt64());
    } else if (action == "Result") {
      ++results_seen_;
      if (games_ > 0 && results_seen_ >= games_) {
        PrintLogLine("members", "seen " + std::to_string(results_seen_) + " results");
        QCoreApplication::exit(0);
      }
    }
  }

  void PlanGame(std::int64_t stop_time_ms) {
    const auto now = Clock::now();
    const std::int64_t window_ms =
        stop_time_ms - std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // As betting opens: usually dated no later than the bot's own opening second.
    const Member& early = RandomMember();
    poster_.Enqueue(now, {early, script_.PlainBet(early), "before"});
    // Inside: from 1.5 s after the open to 1 s before the close, evenly spread.
    const std::int64_t span = window_ms - 2500;
    if (span > 0) {
      for (int i = 0; i < bets_per_game_; ++i) {
        const auto at =
            now + std::chrono::milliseconds(1500 + span * (2 * i + 1) / (2 * bets_per_game_));
        const Member& member = NextMember();
        poster_.Enqueue(at, {member, script_.Next(member), "open"});
      }
    }
    // Now and then someone checks the balance or the latest bets on the announcement.
    if (script_.Pick(2) == 0) {
      poster_.Enqueue(now + std::chrono::milliseconds(1000),
                      {RandomMember(), script_.ButtonPress(), "open"});
    }
    // After the close, while the cards are dealt.
    const Member& late = RandomMember();
    poster_.Enqueue(now + std::chrono::milliseconds(std::max<std::int64_t>(window_ms, 0) + 1500),
                    {late, script_.PlainBet(late), "after"});
  }

  std::vector<Member> members_;
  MemberScript script_;
  int bets_per_game_;
  int games_;
  int results_seen_ = 0;
  std::size_t next_member_ = 0;
  WebhookPoster& poster_;
  QWebSocket feed_;
  QTimer steady_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  CommandLine args(argc, argv);
  if (args.Flag("help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const std::string url = args.Text("url");
  PosterSettings settings;
  settings.ca_file = args.Text("ca");
  settings.secret = SecretOption(args, "secret");
  settings.chat_id = args.Number("chat-id", 0, INT64_MIN, INT64_MAX);
  settings.bot_username = args.Text("bot-username", "tablebot_demo_bot");
  const int member_count = static_cast<int>(args.Number("members", 6, 1, 1000));
  const std::int64_t first_member_id = args.Number("first-member-id", 910000001, 1, INT64_MAX / 2);
  const int bets_per_game = static_cast<int>(args.Number("bets-per-game", 6, 0, 1000));
  const std::string feed_url = SecretOption(args, "feed");
  const int games = static_cast<int>(args.Number("games", 0, 0, 1000000));
  const int interval_ms = static_cast<int>(args.Number("interval-ms", 1000, 10, 3600000));
  const int duration_s = static_cast<int>(args.Number("duration-seconds", 60, 0, 86400 * 7));
  const std::uint64_t seed = static_cast<std::uint64_t>(args.Number("seed", 1, 0, INT64_MAX));
  const bool reconnect = args.Flag("reconnect");
  const bool tolerate_unanswered = args.Flag("tolerate-unanswered");
  const std::string control_file = args.Text("control-file");

  if (std::optional<HttpsTarget> target = ParseHttpsUrl(url)) {
    settings.target = *target;
  } else {
    args.AddError("--url must be an https:// address");
  }
  if (settings.ca_file.empty()) args.AddError("--ca is required (the webhook's CA certificate)");
  if (settings.chat_id == 0) args.AddError("--chat-id is required");
  if (settings.secret.empty())
    args.AddError("a webhook secret is required (--secret or --secret-file)");
  if (!feed_url.empty() && Lower(feed_url).rfind("ws", 0) != 0) {
    args.AddError("--feed must be a ws:// or wss:// address");
  }
  if (const auto problems = args.Problems(); !problems.empty()) {
    for (const auto& problem : problems)
      std::fprintf(stderr, "member_simulator: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    return 2;
  }

  const std::vector<Member> members = MakeMembers(member_count, first_member_id);
  for (const Member& member : members) {
    PrintLogLine("members", "member " + std::to_string(member.id) + " " + member.first_name + " (" +
                                HabitName(member.habit) + ")");
  }
  WebhookPoster poster(settings, [](const std::string& line) { PrintLogLine("members", line); });
  MemberRun run(members, seed, bets_per_game, games, poster);
  if (!feed_url.empty()) {
    run.WatchFeed(feed_url, reconnect);
  } else {
    run.PostSteadily(interval_ms);
  }

  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  QTimer stop_watch;
  QObject::connect(&stop_watch, &QTimer::timeout, &app, [&control_file, &poster, &run] {
    if (stop_requested) QCoreApplication::exit(0);
    for (const std::string& line : TakeControlLines(control_file)) {
      int a = 0;
      int b = 0;
      if (std::sscanf(line.c_str(), "repeat %d %d", &a, &b) == 2 && a > 0 && b > 0 && b <= 10) {
        poster.RepeatNext(a, b);
      } else if (std::sscanf(line.c_str(), "burst %d", &a) == 1 && a > 0 && a <= 100) {
        run.Burst(a);
      } else if (std::sscanf(line.c_str(), "skew %d %d", &a, &b) == 2 && a >= -3600 && a <= 3600 &&
                 b > 0 && b <= 600) {
        poster.SkewDates(a, b);
      } else {
        PrintLogLine("members", "unknown control line: " + line);
        continue;
      }
      PrintLogLine("members", "fault: " + line);
    }
  });
  stop_watch.start(200);
  if (duration_s > 0) {
    QTimer::singleShot(duration_s * 1000, &app, [] {
      PrintLogLine("members", "duration reached");
      QCoreApplication::exit(0);
    });
  }
  app.exec();
  run.Stop();
  poster.Finish();

  const PostStats stats = poster.Stats();
  std::string statuses;
  for (const auto& [status, count] : stats.by_status) {
    statuses += " HTTP " + std::to_string(status) + " x" + std::to_string(count) + ";";
  }
  std::string categories;
  for (const auto& [category, count] : stats.by_category) {
    categories += " " + category + " x" + std::to_string(count) + ";";
  }
  PrintLogLine("members", "summary: posted " + std::to_string(stats.posted) + ";" + statuses +
                              " transport failures x" + std::to_string(stats.transport_failures) +
                              "; by window and intent:" + categories);
  return stats.AllOk() || tolerate_unanswered ? 0 : 1;
}
