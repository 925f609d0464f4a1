#include "host/command_line.h"

#include <optional>
#include <string_view>

#include "base/text_tools.h"
#include "host/headless_console.h"
#include "host/road_command.h"

namespace tablebot::host {

namespace {

constexpr const char* kUsage =
    "usage: tablebot [--headless] [--standby] [--config PATH] [--run LIST]\n"
    "       tablebot --check-config [--config PATH] [--run LIST]\n"
    "       tablebot --migrate [--config PATH]\n"
    "       tablebot --audit [--config PATH]\n"
    "       tablebot --road [SHOE] [--config PATH]\n"
    "       tablebot [--config PATH] --repair WORD...\n"
    "       tablebot [--config PATH] --report day [YYYY-MM-DD] [--csv]\n"
    "       tablebot --upload-media DIR --chat CHAT [--write] [--config PATH]\n"
    "       tablebot --whoami [--config PATH]\n"
    "       tablebot --front-config haproxy [--crt PEM] FILE...\n"
    "       tablebot --version | --help\n"
    "  --headless      console front end instead of tablebot-window's operator window (also\n"
    "                  used when DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are all unset;\n"
    "                  tablebot itself is always headless)\n"
    "  --standby       when another instance serves the group, wait for its lease instead of\n"
    "                  exiting with status 3, then take over (behaviour.standby = 1)\n"
    "  --config PATH   settings file (default ./tablebot.toml, which may be absent; a file\n"
    "                  named here must exist); TABLEBOT_* variables override it\n"
    "  --run LIST      console words run in order at start, separated by commas, e.g.\n"
    "                  db,feed,server-start; headless, a step that fails ends the program\n"
    "                  with status 1 unless behaviour.start_retry_seconds is set\n"
    "  --check-config  check the settings, the files they name, the database, the feed, the\n"
    "                  webhook address and certificate, the bot token and its privacy mode\n"
    "                  and the media ids, one line each (ok, warn, skip or FAIL; a FAIL line\n"
    "                  says what to do); exit 0 when ready, else the status of the first kind\n"
    "                  of failure below (2 a setting, 5 the schema, 1 a peer not answering)\n"
    "  --migrate       bring the database schema to this program's version and exit\n"
    "  --audit         reconcile the balances with the ledger and the games with their bets,\n"
    "                  print the report and exit (0 holds; 1 disagrees or the database did\n"
    "                  not answer, the report's last line says which)\n"
    "  --road [SHOE]   print the roads of the current shoe (or shoe SHOE) as text and exit\n"
    "  --repair WORD...  one repair word (below) beside a running instance, for scripts; the\n"
    "                  rest of the line are its words, checked before anything is connected;\n"
    "                  exit 0 done, 1 refused or the database did not answer, 2 bad words\n"
    "  --report day [YYYY-MM-DD] [--csv]  the day's report (default today, in the group's time\n"
    "                  zone), as the admin chat's 报表 gives it; --csv prints the per-member\n"
    "                  rows as CSV instead\n"
    "  --upload-media DIR  upload DIR's media files (one per setting, named after it, e.g.\n"
    "                  opening_video_id.mp4, photo_banker.jpg) to the chat CHAT (an id or\n"
    "                  @name) and print the [media] settings block with their file ids; a\n"
    "                  file named after no setting is named and skipped. --write also puts\n"
    "                  the ids into the settings file's [media] table (old file kept as\n"
    "                  PATH.bak)\n"
    "  --whoami        the bot the token belongs to (id, username, privacy mode) and the chats\n"
    "                  it has seen (id, type, title) in the updates Telegram holds, none of\n"
    "                  them confirmed; says whether telegram.group_chat_id is among them.\n"
    "                  With a webhook set the chats are not listed (the webhook is kept).\n"
    "                  Needs only telegram.token; exit 0 done, 1 Telegram did not answer,\n"
    "                  2 a bad setting or a refused token\n"
    "  --front-config haproxy [--crt PEM] FILE...  print the configuration of one haproxy\n"
    "                  TLS front for the instances whose settings files are named (each\n"
    "                  webhook.tls = 0 on loopback, its own webhook.path, one\n"
    "                  webhook.public_port): it listens on that port with PEM (default\n"
    "                  /etc/haproxy/tablebot.pem, the chain then the key) and passes each\n"
    "                  path's posts to its instance; TABLEBOT_* variables are not applied.\n"
    "                  Exit 0 printed, 2 a bad file or setting\n"
    "console words (typed on standard input, or in --run):\n"
    "  db                  connect the database, update its schema, load the configuration row\n"
    "  feed                connect the live table feed\n"
    "  server-start        start the webhook server       server-stop     stop it\n"
    "  webhook-set         register the webhook (curl)    webhook-delete  remove it\n"
    "  webhook-info        what Telegram holds for the webhook (pending updates, last error)\n"
    "  poll                take updates by polling instead of the webhook\n"
    "  test                does nothing\n"
    "  show-feed on|off    show-telegram on|off           handoff on|off\n"
    "  status              the open game's stakes, and every game not yet settled\n"
    "  settle GAME CODES   a missed result; CODES the table's result codes joined by , or /\n"
    "                      (e.g. 1,4): 1 庄 banker, 2 闲 player, 3 和 tie, 4 庄对 banker pair,\n"
    "                      5 闲对 player pair, 6 幸运6 lucky 6 (with 1)\n"
    "  refund GAME         a cancelled game the table never reported\n"
    "  member add ID AMOUNT REASON...    member credit|debit ID AMOUNT REASON...\n"
    "  member show ID      member find TEXT...   audit   quit\n"
    "  road [SHOE]         the roads of the current shoe (or shoe SHOE) as text\n"
    "exit status (every word and start step):\n"
    "  0  done; the bot ended by quit, SIGTERM or SIGINT\n"
    "  1  a runtime failure worth another try: a start step failed (database, feed,\n"
    "     Telegram, a port in use), a repair refused, the audit disagrees\n"
    "  2  a usage or settings error (bad arguments, a bad or missing setting, bad repair\n"
    "     words): fix it first, another try cannot help\n"
    "  3  another instance serves the group\n"
    "  4  the group's lease was lost while serving (another instance took it, or it could\n"
    "     not be renewed)\n"
    "  5  the database schema is not this program's version (run tablebot --migrate)\n"
    "  the systemd unit restarts on 1, 3 and 4, not on 2 and 5\n"
    "signals: SIGTERM and SIGINT stop the program; SIGHUP, SIGUSR1 and SIGUSR2 are ignored\n";

// Options that take a value.
constexpr std::string_view kValueOptions[] = {"--config", "--run", "--upload-media", "--chat"};

bool TakesValue(std::string_view name) {
  for (std::string_view option : kValueOptions) {
    if (name == option) return true;
  }
  return false;
}

}  // namespace

const char* UsageText() { return kUsage; }

CommandLineParse ParseCommandLine(const std::vector<std::string>& args) {
  CommandLineParse out;
  CommandLine& line = out.line;
  auto refuse = [&out](std::string why, bool usage) {
    out.error = std::move(why);
    out.show_usage = usage;
    return out;
  };
  // The option that chose a run-once action; "" while the line asks to serve.
  std::string chosen;
  bool chat_named = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    std::optional<std::string> value;
    if (TakesValue(name)) {
      if (equals != std::string::npos) {
        value = arg.substr(equals + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return refuse(name + " wants a value", true);
      }
    } else if (equals != std::string::npos) {
      return refuse("unknown argument " + arg, true);
    }

    CommandAction once = CommandAction::kServe;
    if (arg == "--headless") {
      line.headless = true;
    } else if (arg == "--standby") {
      line.standby = true;
    } else if (arg == "--audit") {
      once = CommandAction::kAudit;
    } else if (arg == "--road") {
      once = CommandAction::kRoad;
      // The shoe is optional: a following argument is taken when it is not an option.
      if (i + 1 < args.size() && !args[i + 1].starts_with("-")) {
        line.road_shoe = args[++i];
        if (!ParseShoe(line.road_shoe)) return refuse("--road wants a shoe number", true);
      }
    } else if (arg == "--check-config") {
      once = CommandAction::kCheckConfig;
    } else if (arg == "--whoami") {
      once = CommandAction::kWhoami;
    } else if (arg == "--migrate") {
      once = CommandAction::kMigrate;
    } else if (arg == "--repair") {
      once = CommandAction::kRepair;
      line.repair.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      if (line.repair.empty()) return refuse("--repair wants a repair word", true);
      i = args.size();
    } else if (arg == "--report") {
      once = CommandAction::kReport;
      line.report.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      if (line.report.empty()) return refuse("--report wants what to report (day)", true);
      i = args.size();
    } else if (arg == "--front-config") {
      once = CommandAction::kFrontConfig;
      line.front.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      if (line.front.empty())
        return refuse("--front-config wants the front's name (haproxy)", true);
      i = args.size();
    } else if (name == "--upload-media") {
      once = CommandAction::kUploadMedia;
      line.media_dir = *value;
    } else if (name == "--chat") {
      line.media_chat = *value;
      chat_named = true;
    } else if (arg == "--write") {
      line.media_write = true;
    } else if (arg == "--help" || arg == "-h") {
      line.action = CommandAction::kHelp;
      return out;
    } else if (arg == "--version") {
      line.action = CommandAction::kVersion;
      return out;
    } else if (name == "--config") {
      line.config_path = *value;
      line.config_named = true;
    } else if (name == "--run") {
      line.run = base::SplitCommaList(*value);
    } else {
      return refuse("unknown argument " + arg, true);
    }
    if (once != CommandAction::kServe) {
      if (!chosen.empty() && chosen != name) {
        return refuse(chosen + " and " + name + " cannot go together", true);
      }
      chosen = name;
      line.action = once;
    }
  }

  const bool uploading = line.action == CommandAction::kUploadMedia;
  if (uploading != chat_named) return refuse("--upload-media and --chat go together", false);
  if (line.media_write && !uploading) return refuse("--write goes with --upload-media", false);
  if (const std::string unknown = FirstUnknownWord(line.run); !unknown.empty()) {
    return refuse("unknown --run word: " + unknown + " (tablebot --help lists them)", false);
  }
  return out;
}

}  // namespace tablebot::host
