// table_simulator: a live baccarat table on ws://127.0.0.1:PORT/<token> for the bot's feed.
// Prints one line per message sent; exits 0 after --games games (or on SIGINT/SIGTERM).
#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <cstdio>

#include "tools/simulator/command_line.h"
#include "tools/simulator/control_file.h"
#include "tools/simulator/log_line.h"
#include "tools/simulator/table_server.h"

namespace {

// Set only by the signal handler and polled by the 200 ms timer below, so a signal never touches
// Qt or the table directly; the atomic makes the handler's write visible to the main thread.
std::atomic<bool> stop_requested{false};

// C linkage to match what std::signal expects; it only stores the flag, leaving the actual stop to
// the timer on the event loop.
extern "C" void OnStopSignal(int) { stop_requested = true; }

constexpr const char* kUsage =
    "usage: table_simulator --token TOKEN | --token-file FILE [options]\n"
    "  --port N               listen on 127.0.0.1:N (default 9100; 0 = any free port)\n"
    "  --seed N               shuffle seed of the first shoe (default 1)\n"
    "  --decks N              decks per shoe, 1..8 (default 8)\n"
    "  --betting-seconds N    betting window of each game (default 15)\n"
    "  --pace-ms N            delay between dealing steps (default 1000)\n"
    "  --pause-ms N           pause after a result (default 3000)\n"
    "  --games N              stop after N games; 0 = play until stopped (default 0)\n"
    "  --wait-for-client      start the first game when the first client logs in\n"
    "  --wait-for-clients N   start the first game when N clients have logged in\n"
    "  --dealer-every N       a dealer change every N games; 0 = never (default 5)\n"
    "  --first-round N        rId of the first game (default: Unix seconds x 1000)\n"
    "  --linger-ms N          wait after the last game before closing (default 2000)\n"
    "  --video-signal-url URL | --video-signal-url-file FILE\n"
    "                         https GET before each betting open (e.g. the bot's /videoisok)\n"
    "  --ca FILE              CA certificate that signed the video-signal server\n"
    "  --drop-clients-in-game N  close every connection halfway through game N's betting\n"
    "  --cancel-game N        call game N off (Cancel) after its betting instead of dealing\n"
    "  --control-file FILE    faults asked for while playing: lines appended to FILE are read\n"
    "                         (and the file removed) every 200 ms: drop, cancel,\n"
    "                         result repeat|late|foreign|contradict\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace tablebot::sim;
  QCoreApplication app(argc, argv);
  CommandLine args(argc, argv);
  // Checked before any validation, so --help prints usage and exits 0 even without a token.
  if (args.Flag("help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  TableOptions options;
  options.token = SecretOption(args, "token");
  options.port = static_cast<quint16>(args.Number("port", 9100, 0, 65535));
  options.seed = static_cast<std::uint64_t>(args.Number("seed", 1, 0, INT64_MAX));
  options.decks = static_cast<int>(args.Number("decks", 8, 1, 8));
  // Seconds become milliseconds here; the 3600 cap keeps the product (3,600,000) well inside int.
  options.betting_ms = static_cast<int>(args.Number("betting-seconds", 15, 0, 3600) * 1000);
  options.pace_ms = static_cast<int>(args.Number("pace-ms", 1000, 0, 600000));
  options.pause_ms = static_cast<int>(args.Number("pause-ms", 3000, 0, 600000));
  options.games = static_cast<int>(args.Number("games", 0, 0, 1000000));
  options.wait_for_clients = static_cast<int>(args.Number("wait-for-clients", 0, 0, 1000));
  // The plain flag only fills in a missing count, so --wait-for-client with --wait-for-clients 3
  // still waits for 3.
  if (args.Flag("wait-for-client") && options.wait_for_clients == 0) options.wait_for_clients = 1;
  options.dealer_change_every = static_cast<int>(args.Number("dealer-every", 5, 0, 1000000));
  options.first_round = args.Number("first-round", 0, 0, INT64_MAX);
  options.linger_ms = static_cast<int>(args.Number("linger-ms", 2000, 0, 600000));
  options.video_signal_url = SecretOption(args, "video-signal-url");
  options.ca_file = args.Text("ca");
  options.drop_clients_in_game =
      static_cast<int>(args.Number("drop-clients-in-game", 0, 0, 1000000));
  options.cancel_game = static_cast<int>(args.Number("cancel-game", 0, 0, 1000000));
  const std::string control_file = args.Text("control-file");
  // Errors are collected rather than returned at once, so a single run reports every bad option
  // together.
  if (options.token.empty()) args.AddError("a feed token is required (--token or --token-file)");
  if (!options.video_signal_url.empty() && options.ca_file.empty()) {
    args.AddError("--video-signal-url needs --ca");
  }
  // Usage errors exit with 2, distinct from the 1 returned when listening fails.
  if (const auto problems = args.Problems(); !problems.empty()) {
    for (const auto& problem : problems)
      std::fprintf(stderr, "table_simulator: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    return 2;
  }

  TableServer table(options, [](const std::string& line) { PrintLogLine("table", line); });
  // Connected before Listen so the end of the last game, including the linger, ends app.exec with
  // 0.
  QObject::connect(&table, &TableServer::Finished, &app, &QCoreApplication::quit);
  if (!table.Listen()) return 1;

  // Handlers go in only after a successful Listen, so a failed start is left to the default signal
  // behaviour.
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  QTimer stop_watch;
  // Using table as the context object ties the callback to its lifetime; control_file is captured
  // by reference, which holds because it lives until main returns.
  QObject::connect(&stop_watch, &QTimer::timeout, &table, [&table, &control_file] {
    // The flag is never reset, so Stop is called again on every later tick until the loop ends.
    if (stop_requested) table.Stop();
    for (const std::string& command : TakeControlLines(control_file)) {
      // An unknown control word is logged and skipped; play goes on.
      if (!table.Control(command)) PrintLogLine("table", "unknown control word: " + command);
    }
  });
  // One 200 ms tick serves both the signal check and the control-file reading described in the
  // usage text.
  stop_watch.start(200);
  return app.exec();
}
