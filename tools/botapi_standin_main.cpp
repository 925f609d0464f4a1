// tablebot_botapi: a local Telegram Bot API over HTTPS for the demo, with a web page that
// shows the group as its members would see it.
//
//   Bot API      https://127.0.0.1:PORT[/TAG]/bot<token>/<method>   (the bot's api_base_url;
//                a TAG of lower-case letters and digits names the client in /requests.tsv)
//   page         http://127.0.0.1:PAGE_PORT/                  (auto-refreshing transcript)
//                /transcript.json[?after=SEQ]  /counters.txt  /confirmations.tsv
//                /refusals.tsv  /requests.tsv
//                /upload/N.png (the N-th uploaded picture)
//
// Runs until SIGINT or SIGTERM. The token never appears in its output.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/bot_api_standin.h"
#include "tools/botapi/transcript.h"
#include "tools/simulator/command_line.h"
#include "tools/simulator/control_file.h"
#include "tools/simulator/log_line.h"

namespace {

using tablebot::botapi::Transcript;
using tablebot::sim::PrintLogLine;

std::atomic<bool> stop_requested{false};

extern "C" void OnStopSignal(int) { stop_requested = true; }

constexpr const char* kUsage =
    "usage: tablebot_botapi --cert FILE --key FILE (--token T | --token-file FILE) [options]\n"
    "  --port N             Bot API (HTTPS) port on 127.0.0.1; 0 = any free port (default 0)\n"
    "  --page-port N        transcript page (HTTP) port on 127.0.0.1; 0 = any (default 0)\n"
    "  --port-file FILE     write the Bot API port there once listening\n"
    "  --page-port-file FILE  write the page port there once listening\n"
    "  --chat-id ID         refuse requests for any other chat (\"chat not found\")\n"
    "  --flood-every N      answer every Nth sendMessage with 429 Too Many Requests\n"
    "  --retry-after S      retry_after of those answers, seconds (default 1)\n"
    "  --chat-per-minute N  Telegram's limit of messages into one chat in any 60 s (default 20)\n"
    "  --overall-per-second N  Telegram's limit of the bot's messages in any second (default 30)\n"
    "  --no-limits          answer every message, however fast (no flood limits)\n"
    "  --admin-chat-id ID   the staff's admin chat: accepted too, shown beside the group\n"
    "  --member-log FILE    follow the member simulator's output and show its posts\n"
    "  --staff-log FILE     follow the staff's posts to the admin chat (\"[staff] post #...\")\n"
    "  --title TEXT         the group's title on the page\n"
    "  --control-file FILE  faults asked for while running: lines appended to FILE are read\n"
    "                       (and the file removed) every 200 ms: \"flood N\" (the next N\n"
    "                       sends get 429), \"slow MS SECONDS\" (every answer MS late for\n"
    "                       SECONDS), \"blackhole SECONDS\" (requests get no answer until\n"
    "                       then, and are not delivered)\n";

// Faults the fault runner switches on while the group plays. Written by the main thread,
// read by the stand-in's server threads; each value stands alone, so atomics suffice.
struct Faults {
  std::atomic<int> flood_left{0};
  std::atomic<int> slow_ms{0};
  std::atomic<std::int64_t> slow_until_ms{0};       // steady clock
  std::atomic<std::int64_t> blackhole_until_ms{0};  // steady clock
};

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IsSend(const std::string& api_method) {
  return api_method == "sendMessage" || api_method == "sendPhoto" || api_method == "sendVideo" ||
         api_method == "sendMediaGroup";
}

// Applies one control line; false for a word it does not know.
bool ApplyControl(Faults& faults, const std::string& line) {
  std::istringstream words(line);
  std::string word;
  long long a = 0;
  long long b = 0;
  words >> word;
  if (word == "flood" && (words >> a) && a >= 0) {
    faults.flood_left = static_cast<int>(std::min<long long>(a, 1000));
  } else if (word == "slow" && (words >> a >> b) && a >= 0 && b >= 0) {
    faults.slow_ms = static_cast<int>(std::min<long long>(a, 60000));
    faults.slow_until_ms = SteadyMs() + std::min<long long>(b, 3600) * 1000;
  } else if (word == "blackhole" && (words >> a) && a >= 0) {
    faults.blackhole_until_ms = SteadyMs() + std::min<long long>(a, 3600) * 1000;
  } else {
    return false;
  }
  PrintLogLine("botapi", "fault: " + line);
  return true;
}

// Written whole under a temporary name and renamed, so a watching script never reads a
// half-written port.
bool WriteFileAtomically(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    if (!(out << text)) return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  return !error;
}

// Follows a growing text file (the member simulator's standard output) from its start.
class LogFollower {
 public:
  explicit LogFollower(std::string path) : path_(std::move(path)) {}

  template <typename OnLine>
  void Poll(OnLine&& on_line) {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < offset_) offset_ = 0;  // the file was started again
    if (size == offset_) return;
    in.seekg(offset_);
    std::string chunk(static_cast<std::size_t>(size - offset_), '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    offset_ += in.gcount();
    pending_.append(chunk, 0, static_cast<std::size_t>(in.gcount()));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      on_line(pending_.substr(start, nl - start));
    }
    pending_.erase(0, start);
  }

 private:
  std::string path_;
  std::streamoff offset_ = 0;
  std::string pending_;  // a line whose end has not been written yet
};

}  // namespace

int main(int argc, char** argv) {
  tablebot::sim::CommandLine args(argc, argv);
  if (args.Flag("help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  tablebot::testing::BotApiStandin::Options api;
  api.tls = true;
  api.cert_file = args.Text("cert");
  api.key_file = args.Text("key");
  api.token = tablebot::sim::SecretOption(args, "token");
  api.port = static_cast<int>(args.Number("port", 0, 0, 65535));
  const int page_port = static_cast<int>(args.Number("page-port", 0, 0, 65535));
  const std::string port_file = args.Text("port-file");
  const std::string page_port_file = args.Text("page-port-file");
  const std::string member_log = args.Text("member-log");
  const std::string staff_log = args.Text("staff-log");
  const std::string control_file = args.Text("control-file");
  Transcript::Options options;
  options.chat_id = args.Text("chat-id");
  options.admin_chat_id = args.Text("admin-chat-id");
  options.flood_every = static_cast<int>(args.Number("flood-every", 0, 0, 1000000));
  options.retry_after = static_cast<int>(args.Number("retry-after", 1, 1, 3600));
  options.chat_per_minute = static_cast<int>(args.Number("chat-per-minute", 20, 0, 1000000));
  options.overall_per_second = static_cast<int>(args.Number("overall-per-second", 30, 0, 1000000));
  if (args.Flag("no-limits")) options.chat_per_minute = options.overall_per_second = 0;
  options.title = args.Text("title", options.title);
  if (api.cert_file.empty() || api.key_file.empty()) args.AddError("--cert and --key are required");
  if (api.token.empty()) args.AddError("a bot token is required (--token or --token-file)");
  if (api.token.find(':') == std::string::npos || api.token.find('/') != std::string::npos) {
    args.AddError("the token must look like a bot token (digits:letters)");
  }
  if (const auto problems = args.Problems(); !problems.empty()) {
    for (const auto& problem : problems)
      std::fprintf(stderr, "tablebot_botapi: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    options.bot_id = std::stoll(api.token.substr(0, api.token.find(':')));
  } catch (...) {
    options.bot_id = 0;
  }

  Transcript transcript(options);
  tablebot::testing::BotApiStandin standin(api);
  Faults faults;
  standin.SetResponder([&transcript, &faults](const tablebot::testing::RecordedRequest& request)
                           -> std::optional<tablebot::testing::StandinAnswer> {
    // A blackhole holds the request unanswered (as lost packets would) and delivers
    // nothing: the bot's own time-out decides what happens next.
    if (const std::int64_t until = faults.blackhole_until_ms; SteadyMs() < until) {
      while (SteadyMs() < until && !stop_requested) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return tablebot::testing::StandinAnswer{
          502, R"({"ok":false,"error_code":502,"description":"Bad Gateway"})", {}};
    }
    if (SteadyMs() < faults.slow_until_ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(faults.slow_ms.load()));
    }
    if (IsSend(request.api_method) && faults.flood_left.load() > 0 &&
        faults.flood_left.fetch_sub(1) > 0) {
      return tablebot::testing::StandinAnswer{
          429, tablebot::testing::BotApiStandin::TooManyRequestsJson(2), {}};
    }
    return transcript.Answer(request);
  });
  if (!standin.Start()) {
    std::fputs("tablebot_botapi: cannot start the Bot API server (certificate, key or port)\n",
               stderr);
    return 1;
  }

  httplib::Server page;
  page.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(transcript.PageHtml(), "text/html; charset=utf-8");
  });
  page.Get("/transcript.json", [&](const httplib::Request& req, httplib::Response& res) {
    std::int64_t after = 0;
    if (req.has_param("after")) {
      try {
        after = std::stoll(req.get_param_value("after"));
      } catch (...) {
        after = 0;
      }
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(transcript.Json(after), "application/json; charset=utf-8");
  });
  page.Get("/counters.txt", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(transcript.CountersText(), "text/plain; charset=utf-8");
  });
  page.Get("/confirmations.tsv", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(transcript.ConfirmationsTsv(), "text/tab-separated-values; charset=utf-8");
  });
  page.Get("/refusals.tsv", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(transcript.RefusalsTsv(), "text/tab-separated-values; charset=utf-8");
  });
  // Every Bot API request: when it arrived (Unix ms), the client's tag, the method.
  page.Get("/requests.tsv", [&](const httplib::Request&, httplib::Response& res) {
    std::string tsv;
    for (const tablebot::testing::RecordedRequest& r : standin.Requests()) {
      tsv += std::to_string(r.received_unix_ms) + "\t" + r.client_tag + "\t" + r.api_method + "\n";
    }
    res.set_content(tsv, "text/tab-separated-values; charset=utf-8");
  });
  page.Get(R"(/upload/(\d{1,9})\.png)", [&](const httplib::Request& req, httplib::Response& res) {
    const auto bytes = transcript.Upload(std::stoul(req.matches[1].str()));
    if (!bytes) {
      res.status = 404;
      return;
    }
    res.set_header("Cache-Control", "max-age=3600");
    res.set_content(*bytes, "image/png");
  });
  const int bound_page_port = page_port == 0
                                  ? page.bind_to_any_port("127.0.0.1")
                                  : (page.bind_to_port("127.0.0.1", page_port) ? page_port : -1);
  if (bound_page_port <= 0) {
    std::fputs("tablebot_botapi: cannot listen for the transcript page\n", stderr);
    standin.Stop();
    return 1;
  }
  std::thread page_thread([&page] { page.listen_after_bind(); });

  if ((!port_file.empty() && !WriteFileAtomically(port_file, std::to_string(standin.Port()))) ||
      (!page_port_file.empty() &&
       !WriteFileAtomically(page_port_file, std::to_string(bound_page_port)))) {
    std::fputs("tablebot_botapi: cannot write the port files\n", stderr);
    stop_requested = true;
  }
  PrintLogLine(
      "botapi",
      "Bot API on " + standin.BaseUrl() + "/bot<token>/...; transcript page on http://127.0.0.1:" +
          std::to_string(bound_page_port) + "/" +
          (options.chat_per_minute > 0 || options.overall_per_second > 0
               ? "; flood limits " + std::to_string(options.chat_per_minute) + "/min per chat, " +
                     std::to_string(options.overall_per_second) + "/s overall"
               : "; no flood limits") +
          (options.flood_every > 0
               ? "; every " + std::to_string(options.flood_every) + ". sendMessage gets 429"
               : ""));

  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  LogFollower follower(member_log);
  LogFollower staff_follower(staff_log);
  auto last_trim = std::chrono::steady_clock::now();
  while (!stop_requested) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const std::string& line : tablebot::sim::TakeControlLines(control_file)) {
      if (!ApplyControl(faults, line)) PrintLogLine("botapi", "unknown control line: " + line);
    }
    if (!member_log.empty()) {
      follower.Poll([&transcript](const std::string& line) {
        if (auto post = tablebot::botapi::ParseMemberLogLine(line)) transcript.AddMemberPost(*post);
        if (auto press = tablebot::botapi::ParseMemberPressLine(line)) {
          transcript.AddMemberPress(*press);
        }
      });
    }
    if (!staff_log.empty()) {
      staff_follower.Poll([&transcript](const std::string& line) {
        if (auto post = tablebot::botapi::ParseStaffLogLine(line)) transcript.AddMemberPost(*post);
      });
    }
    // The stand-in keeps every raw request (uploads included); the transcript holds what
    // the page needs, so the raw record is dropped now and then to bound memory.
    if (std::chrono::steady_clock::now() - last_trim > std::chrono::seconds(30)) {
      standin.Clear();
      last_trim = std::chrono::steady_clock::now();
    }
  }

  std::string counters = transcript.CountersText();
  for (char& c : counters) {
    if (c == '\n') c = ' ';
  }
  PrintLogLine("botapi", "stopping; " + counters);
  page.stop();
  page_thread.join();
  standin.Stop();
  return 0;
}
