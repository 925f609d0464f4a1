// Webhook throughput and staying power: the real HTTPS server with the real intake
// (hand-off on, an open betting window) driven over TLS by wrk.
//
//   build/bench/webhook_bench [--connections 200] [--seconds 10] [--workers 8] [--attack]
//                             [--slow 50] [--chunked 4] [--rate 3000] [--no-saturate]
//                             [--mix both|chat|bet] [--show-telegram] [--sink-us 0]
//
// Half the posts are chat lines, half in-window bets (the same update each time, as
// Telegram re-delivers it), each with the webhook secret; --mix chat or bet posts only
// one kind. The operator log has one sink, as the headless program's journal: each line
// written to a file and flushed, then --sink-us microseconds of waiting (a slow journal).
// --show-telegram turns on the switch that logs every update the webhook receives. Two
// runs: one paced so that the connections together offer --rate posts/s (latency is then
// the server's, not the queue a closed loop builds: 200 connections at 3,000/s would
// otherwise wait 67 ms each by construction), and one saturated, each connection posting
// again as soon as it is answered (the most the server answers). Each prints the rate of
// answered posts, p50 and p99 and the errors (wrk's socket errors and non-2xx answers).
//
// --attack holds, for the whole run, `--slow` connections that send their request head
// one byte every 3 s without ever finishing it and `--chunked` connections that post an
// endless chunked body (with the secret, so only the body limit can end them); a
// connection the server closes is opened again at once. The process's peak resident size
// is printed at the end: the server, the attackers and the intake all live in it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/operator_log.h"
#include "base/runtime_state.h"
#include "base/settings.h"
#include "platform/https_server.h"
#include "telegram/bet_sink.h"
#include "telegram/handoff_queue.h"
#include "telegram/webhook_intake.h"
#include "tests/support/test_certs.h"

namespace {

using namespace tablebot;
using Clock = std::chrono::steady_clock;

constexpr const char* kSecret = "bench-webhook-secret-0123456789";
constexpr const char* kChat = "-1001234567890";

struct Options {
  int connections = 200;
  int seconds = 10;
  int workers = 8;
  bool attack = false;
  int slow = 50;
  int chunked = 4;
  int rate = 3000;  // paced run's offered posts per second; 0: no paced run
  bool saturate = true;
  std::string mix = "both";  // "chat", "bet" or "both"
  bool show_telegram = false;
  int sink_us = 0;  // the sink's wait after each line
};

// Counts the bets that reach the betting feature; does no work of its own so that the
// figures are the intake's and the server's.
class CountingSink : public telegram::BetSink {
 public:
  void HandleBetMessage(const telegram::IncomingBet&) override { count.fetch_add(1); }
  void HandleRelayedBet(const telegram::IncomingBet&) override { count.fetch_add(1); }
  void HandleReplyBet(const telegram::IncomingBet&) override { count.fetch_add(1); }
  void RefuseOutsideWindow(const telegram::IncomingBet&, core::WindowPlace, bool) override {}
  std::atomic<long> count{0};
};

std::string Update(int message_id, const std::string& text, long date) {
  return R"({"update_id":)" + std::to_string(message_id) + R"(,"message":{"message_id":)" +
         std::to_string(message_id) +
         R"(,"from":{"id":1001,"is_bot":false,"first_name":"Alice"},"chat":{"id":)" + kChat +
         R"(,"title":"g","type":"supergroup"},"date":)" + std::to_string(date) + R"(,"text":")" +
         text + R"("}})";
}

// A wrk script that alternates a chat line and a bet (or posts one of them), each with the
// secret header.
std::string WrkScript(long date, double delay_ms, const std::string& mix) {
  auto lua_quote = [](const std::string& s) {
    std::string out = "[==[";
    out += s;
    return out + "]==]";
  };
  const std::string chat = lua_quote(Update(1, "hello there", date));
  const std::string bet = lua_quote(Update(2, "Z100", date));
  return "local bodies = {" +
         (mix == "chat"  ? chat + ", " + chat
          : mix == "bet" ? bet + ", " + bet
                         : chat + ", " + bet) +
         "}\n"
         "local n = 0\n"
         "wrk.method = \"POST\"\n"
         "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
         "wrk.headers[\"X-Telegram-Bot-Api-Secret-Token\"] = \"" +
         kSecret +
         "\"\n"
         "request = function()\n"
         "  n = n + 1\n"
         "  return wrk.format(nil, \"/hook\", nil, bodies[(n % 2) + 1])\n"
         "end\n" +
         (delay_ms > 0 ? "delay = function() return " + std::to_string(delay_ms) + " end\n"
                       : std::string());
}

// wrk prints "50%    1.23ms"; the figure in milliseconds.
double LatencyMs(const std::string& out, const std::string& percent) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(percent + "%\\s+([0-9.]+)(us|ms|s)"))) return -1;
  double v = std::stod(m[1]);
  if (m[2] == "us") v /= 1000;
  if (m[2] == "s") v *= 1000;
  return v;
}

long Number(const std::string& out, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(pattern))) return 0;
  return std::stol(m[1]);
}

long SocketErrors(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m,
                         std::regex("connect (\\d+), read (\\d+), write (\\d+), timeout (\\d+)"))) {
    return 0;
  }
  return std::stol(m[1]) + std::stol(m[2]) + std::stol(m[3]) + std::stol(m[4]);
}

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

long PeakResidentKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// One TLS client connection for the attackers; blocking, with send and receive time-outs
// so that a server that stops reading cannot hang the bench.
class TlsClient {
 public:
  explicit TlsClient(SSL_CTX* ctx) : ctx_(ctx) {}
  ~TlsClient() { Close(); }

  bool Connect(int port) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }
  bool Send(const std::string& bytes) {
    return ssl_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
                       static_cast<int>(bytes.size());
  }
  void Close() {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

struct Attack {
  std::atomic<bool> stop{false};
  std::atomic<long> slow_reopened{0};
  std::atomic<long> chunked_cut{0};
  std::atomic<long long> chunked_bytes{0};
  std::vector<std::thread> threads;
};

void StartAttack(Attack& attack, SSL_CTX* ctx, int port, const Options& o) {
  // Slow heads: one thread keeps them all, one byte each every 3 s.
  attack.threads.emplace_back([&attack, ctx, port, n = o.slow] {
    const std::string head =
        "POST /hook HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nX-Filler: ";
    std::vector<std::unique_ptr<TlsClient>> clients;
    std::vector<size_t> sent(n, 0);
    for (int i = 0; i < n; ++i) {
      clients.push_back(std::make_unique<TlsClient>(ctx));
      clients.back()->Connect(port);
    }
    while (!attack.stop.load()) {
      for (int i = 0; i < n && !attack.stop.load(); ++i) {
        const char c = sent[i] < head.size() ? head[sent[i]] : 'a';
        if (clients[i]->Send(std::string(1, c))) {
          ++sent[i];
        } else {
          attack.slow_reopened.fetch_add(1);
          sent[i] = 0;
          clients[i]->Connect(port);
        }
      }
      for (int t = 0; t < 30 && !attack.stop.load(); ++t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  });
  // Endless chunked bodies with the secret.
  for (int i = 0; i < o.chunked; ++i) {
    attack.threads.emplace_back([&attack, ctx, port] {
      const std::string head = std::string(
                                   "POST /hook HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                   "application/json\r\nTransfer-Encoding: chunked\r\n"
                                   "X-Telegram-Bot-Api-Secret-Token: ") +
                               kSecret + "\r\n\r\n";
      const std::string chunk = "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
      TlsClient client(ctx);
      while (!attack.stop.load()) {
        if (!client.Connect(port) || !client.Send(head)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        // 200 MiB per body at most, then the connection is only held open; a server that
        // reads bodies whole would otherwise fill the machine's memory.
        long long sent = 0;
        bool cut = false;
        while (!attack.stop.load()) {
          if (sent >= (200ll << 20)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
          }
          if (!client.Send(chunk)) {
            cut = true;
            break;
          }
          sent += static_cast<long long>(chunk.size());
          attack.chunked_bytes.fetch_add(static_cast<long long>(chunk.size()));
        }
        if (cut) attack.chunked_cut.fetch_add(1);
      }
    });
  }
}

struct WrkFigures {
  long requests = 0;
  double rate = 0;
  double p50 = -1;
  double p99 = -1;
  long socket_errors = 0;
  long non2xx = 0;
};

// One wrk run against the server. `rate` > 0 paces every connection so that together they
// offer about that many posts per second (Telegram's connections are not a closed loop);
// 0 lets each connection post again as soon as it has its answer.
WrkFigures RunWrk(int port, const Options& o, long date, int rate) {
  const double delay_ms = rate > 0 ? 1000.0 * o.connections / rate : 0;
  const std::string script_path = (std::filesystem::temp_directory_path() /
                                   ("webhook_bench_" + std::to_string(::getpid()) + ".lua"))
                                      .string();
  { std::ofstream(script_path) << WrkScript(date, delay_ms, o.mix); }
  const std::string command = "wrk --latency -t" + std::to_string(std::min(2, o.connections)) +
                              " -c" + std::to_string(o.connections) + " -d" +
                              std::to_string(o.seconds) + "s --timeout 10s -s " + script_path +
                              " https://127.0.0.1:" + std::to_string(port) + "/hook 2>&1";
  const std::string out = RunCommand(command);
  std::filesystem::remove(script_path);
  WrkFigures f;
  f.requests = Number(out, "(\\d+) requests in");
  std::smatch m;
  if (std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) f.rate = std::stod(m[1]);
  f.p50 = LatencyMs(out, "50");
  f.p99 = LatencyMs(out, "99");
  f.non2xx = Number(out, "Non-2xx or 3xx responses: (\\d+)");
  f.socket_errors = SocketErrors(out);
  if (f.requests == 0 || std::getenv("WEBHOOK_BENCH_VERBOSE")) {
    std::fprintf(stderr, "%s\n", out.c_str());
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (a == "--connections")
      o.connections = next();
    else if (a == "--seconds")
      o.seconds = next();
    else if (a == "--workers")
      o.workers = next();
    else if (a == "--slow")
      o.slow = next();
    else if (a == "--chunked")
      o.chunked = next();
    else if (a == "--attack")
      o.attack = true;
    else if (a == "--rate")
      o.rate = next();
    else if (a == "--no-saturate")
      o.saturate = false;
    else if (a == "--mix" && i + 1 < argc)
      o.mix = argv[++i];
    else if (a == "--show-telegram")
      o.show_telegram = true;
    else if (a == "--sink-us")
      o.sink_us = next();
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  // The attackers write to connections the server cuts.
  std::signal(SIGPIPE, SIG_IGN);
  const testing::TestCerts& certs = testing::SharedTestCerts();
  if (!certs.ok()) {
    std::fprintf(stderr, "certificates: %s\n", certs.error.c_str());
    return 1;
  }

  base::Settings settings;
  settings.telegram.group_chat_id = kChat;
  settings.webhook.secret_token = kSecret;
  base::RuntimeState state;
  state.switches.handoff.store(true);
  state.switches.show_telegram_data.store(o.show_telegram);
  const long now = static_cast<long>(std::time(nullptr));
  state.window.Update([now](core::BettingWindow& w) {
    w.game = "G1";
    w.opened_at = now - 60;
    w.deadline = now + 3600;
    w.closed = false;
  });
  base::OperatorLog log;
  log.AddSecret(kSecret);
  const std::string journal_path = (std::filesystem::temp_directory_path() /
                                    ("webhook_bench_" + std::to_string(::getpid()) + ".log"))
                                       .string();
  FILE* journal = std::fopen(journal_path.c_str(), "w");
  if (journal == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", journal_path.c_str());
    return 1;
  }
  std::atomic<long> lines_logged{0};
  log.AddSink([journal, &o, &lines_logged](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), journal);
    std::fputc('\n', journal);
    std::fflush(journal);
    lines_logged.fetch_add(1);
    if (o.sink_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(o.sink_us));
  });
  CountingSink sink;
  telegram::HandoffQueue handoff(
      [&sink](const telegram::IncomingBet& b) { sink.HandleRelayedBet(b); });
  telegram::WebhookIntake intake(settings, state, log, sink, handoff);

  platform::HttpsServer server([](const std::string&) {});
  platform::ServerOptions so;
  so.listen_address = "127.0.0.1";
  so.port = 0;
  so.cert_file = certs.cert_file;
  so.key_file = certs.key_file;
  so.worker_threads = o.workers;
  // Every client of the bench comes from 127.0.0.1.
  so.connections_per_address = o.connections + o.slow + o.chunked + 16;
  server.SetHandlers([&intake](const platform::WebRequest& q,
                               platform::WebResponse& r) { intake.HandleWebhookGet(q, r); },
                     [&intake](const platform::WebRequest& q, platform::WebResponse& r) {
                       intake.HandleWebhookPost(q, r);
                     });
  if (!server.Start(so)) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  Attack attack;
  if (o.attack) {
    StartAttack(attack, ctx, server.Port(), o);
    std::this_thread::sleep_for(std::chrono::seconds(4));  // let the attack settle in
  }

  std::vector<std::pair<std::string, WrkFigures>> runs;
  if (o.rate > 0) {
    runs.emplace_back("paced at " + std::to_string(o.rate) + " posts/s",
                      RunWrk(server.Port(), o, now, o.rate));
  }
  if (o.saturate) runs.emplace_back("saturated", RunWrk(server.Port(), o, now, 0));

  attack.stop.store(true);
  for (auto& t : attack.threads) t.join();
  server.Stop();
  handoff.Stop();
  SSL_CTX_free(ctx);

  log.Flush();
  std::fclose(journal);
  std::filesystem::remove(journal_path);

  std::printf("webhook: %d connections, %d workers, %d s, posts: %s%s%s, sink wait %d us\n",
              o.connections, o.workers, o.seconds, o.mix.c_str(),
              o.show_telegram ? ", show-telegram on" : "", o.attack ? ", under attack" : "",
              o.sink_us);
  for (const auto& [name, f] : runs) {
    std::printf(
        "  %-24s answered %ld posts, %.0f posts/s, p50 %.2f ms, p99 %.2f ms, "
        "errors %ld socket + %ld non-2xx\n",
        name.c_str(), f.requests, f.rate, f.p50, f.p99, f.socket_errors, f.non2xx);
  }
  std::printf("  bets handed on %ld, log lines written %ld\n", sink.count.load(),
              lines_logged.load());
  if (o.attack) {
    std::printf(
        "  attack: %d slow heads (reopened %ld times), %d endless chunked bodies (cut %ld "
        "times, %.1f MiB sent)\n",
        o.slow, attack.slow_reopened.load(), o.chunked, attack.chunked_cut.load(),
        static_cast<double>(attack.chunked_bytes.load()) / (1 << 20));
  }
  std::printf("  peak resident size %.1f MB\n", PeakResidentKb() / 1024.0);
  return 0;
}
