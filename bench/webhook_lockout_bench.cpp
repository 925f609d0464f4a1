// Whether the webhook stays reachable while other addresses hold its connections: the
// real HTTPS server (in a child process, so that its resident size is its own) with its
// default limits, many connections held open from 20 loopback addresses, and real posts
// from another address meanwhile.
//
//   build/bench/webhook_lockout_bench [--held 1024] [--addresses 20] [--kind mixed]
//                                     [--posts 100] [--rate 5] [--workers 8]
//
// --kind says what each held connection does: "idle" completes its TLS handshake, has one
// `GET /` answered (no secret) and then sends nothing; "tls" completes its handshake and
// sends nothing; "half-open" connects and never sends a byte (no TLS handshake); "mixed"
// takes the three in turn. The holders come from
// 127.0.0.2 onwards, one address per slot in turn; a connection the server closes is
// opened again at once, so the server always has --held of them to deal with.
//
// Once the connections are held, --posts real posts (with the secret, each on a fresh
// connection, as Telegram opens new ones freely) are sent from 127.0.0.1 at --rate posts/s.
// A post counts as answered when its answer arrives within 30 s of the connect. Prints
// the posts answered, p50/p99/max of connect-to-answer, the connections held meanwhile,
// how often the holders had to open theirs again, and the server's resident size.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/https_server.h"
#include "tests/support/test_certs.h"

namespace {

using namespace tablebot;
using Clock = std::chrono::steady_clock;

constexpr const char* kSecret = "lockout-bench-secret-0123456789";
constexpr int kAnswerBudgetSeconds = 30;

struct Options {
  int held = 1024;
  int addresses = 20;
  std::string kind = "mixed";
  int posts = 100;
  int rate = 5;
  int workers = 8;
};

// The server's side of the bench: runs until its parent closes `stop_fd`.
int ServeUntilStopped(const testing::TestCerts& certs, int workers, int port_fd, int stop_fd) {
  platform::HttpsServer server(
      [](const std::string& line) { std::fprintf(stderr, "server: %s\n", line.c_str()); });
  server.SetHandlers([](const platform::WebRequest&, platform::WebResponse& r) { r.body = "get"; },
                     [](const platform::WebRequest&, platform::WebResponse& r) { r.body = "ok"; },
                     [](const platform::WebRequest& q, platform::WebResponse& r) {
                       if (q.Header("X-Telegram-Bot-Api-Secret-Token") == kSecret) return true;
                       r.status = 401;
                       return false;
                     });
  platform::ServerOptions o;
  o.listen_address = "127.0.0.1";
  o.port = 0;
  o.cert_file = certs.cert_file;
  o.key_file = certs.key_file;
  o.worker_threads = workers;
  if (!server.Start(o)) return 1;
  const int port = server.Port();
  if (::write(port_fd, &port, sizeof port) != sizeof port) return 1;
  char c;
  while (::read(stop_fd, &c, 1) > 0) {
  }
  server.Stop();
  return 0;
}

long StatusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  }
  return -1;
}

// A TCP connection from `source` (an IPv4 address text) to 127.0.0.1:port; -1 on failure.
int ConnectFrom(const std::string& source, int port, int timeout_seconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{timeout_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The client's own small writes go out at once, so the figures are the server's.
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the end of an answer's head (or of the body when `whole`); false on a
// close or a time-out first.
bool ReadAnswer(SSL* ssl, const Clock::time_point deadline, bool whole) {
  std::string in;
  char buf[2048];
  while (Clock::now() < deadline) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    if (!whole) return true;
    if (in.find("\r\n\r\nok") != std::string::npos) return true;
  }
  return false;
}

// One held connection.
struct Slot {
  std::string source;
  bool tls = false;  // completes the TLS handshake
  bool get = false;  // then has a GET answered
  int fd = -1;
  SSL* ssl = nullptr;
  void Close() {
    if (ssl) SSL_free(ssl);
    ssl = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Holders {
  std::atomic<bool> stop{false};
  std::atomic<int> open{0};
  std::atomic<long> reopened{0};
  std::vector<std::thread> threads;
};

bool Open(Slot& s, SSL_CTX* ctx, int port) {
  s.fd = ConnectFrom(s.source, port, 2);
  if (s.fd < 0) return false;
  if (!s.tls) return true;
  s.ssl = SSL_new(ctx);
  SSL_set_fd(s.ssl, s.fd);
  if (SSL_connect(s.ssl) != 1) {
    s.Close();
    return false;
  }
  if (!s.get) return true;
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  if (SSL_write(s.ssl, get.data(), static_cast<int>(get.size())) != static_cast<int>(get.size()) ||
      !ReadAnswer(s.ssl, Clock::now() + std::chrono::seconds(2), false)) {
    s.Close();
    return false;
  }
  return true;
}

// Each thread keeps its slots open: a slot the server closed (readable: EOF, or the
// rest of an answer it does not want) is opened again.
void HoldSlots(std::vector<Slot> slots, SSL_CTX* ctx, int port, Holders& h) {
  std::vector<pollfd> fds(slots.size());
  while (!h.stop.load()) {
    for (size_t i = 0; i < slots.size() && !h.stop.load(); ++i) {
      if (slots[i].fd >= 0) continue;
      if (Open(slots[i], ctx, port)) h.open.fetch_add(1);
    }
    for (size_t i = 0; i < slots.size(); ++i) {
      fds[i] = pollfd{slots[i].fd, POLLIN | POLLRDHUP, 0};
    }
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(slots[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0 && (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
      slots[i].Close();
      h.open.fetch_sub(1);
      h.reopened.fetch_add(1);
    }
  }
  for (Slot& s : slots) s.Close();
}

struct PostResult {
  bool answered = false;
  double ms = 0;
  double handshake_ms = 0;  // connect to the end of the TLS handshake
};

PostResult RealPost(SSL_CTX* ctx, int port) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::seconds(kAnswerBudgetSeconds);
  PostResult r;
  const int fd = ConnectFrom("127.0.0.1", port, kAnswerBudgetSeconds);
  if (fd < 0) return r;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  const std::string body = R"({"update_id":1,"message":{"message_id":1,"text":"Z100"}})";
  const std::string post =
      std::string("POST /hook HTTP/1.1\r\nHost: x\r\n") +
      "Content-Type: application/json\r\nX-Telegram-Bot-Api-Secret-Token: " + kSecret +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const bool shook = SSL_connect(ssl) == 1;
  r.handshake_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (shook &&
      SSL_write(ssl, post.data(), static_cast<int>(post.size())) == static_cast<int>(post.size()) &&
      ReadAnswer(ssl, deadline, true) && Clock::now() < deadline) {
    r.answered = true;
    r.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  SSL_free(ssl);
  ::close(fd);
  return r;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--held" && has_value) {
      o.held = std::atoi(argv[++i]);
    } else if (a == "--addresses" && has_value) {
      o.addresses = std::max(1, std::min(200, std::atoi(argv[++i])));
    } else if (a == "--kind" && has_value) {
      o.kind = argv[++i];
    } else if (a == "--posts" && has_value) {
      o.posts = std::atoi(argv[++i]);
    } else if (a == "--rate" && has_value) {
      o.rate = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--workers" && has_value) {
      o.workers = std::atoi(argv[++i]);
    } else {
      return false;
    }
  }
  return o.kind == "idle" || o.kind == "tls" || o.kind == "half-open" || o.kind == "mixed";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: webhook_lockout_bench [--held N] [--addresses N] "
                 "[--kind idle|tls|half-open|mixed] [--posts N] [--rate N] [--workers N]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Both sides hold over a thousand descriptors.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  const testing::TestCerts& certs = testing::SharedTestCerts();
  if (!certs.ok()) {
    std::fprintf(stderr, "test certificates: %s\n", certs.error.c_str());
    return 1;
  }

  // Forked before any thread starts.
  int port_pipe[2];
  int stop_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(port_pipe[0]);
    ::close(stop_pipe[1]);
    ::_exit(ServeUntilStopped(certs, o.workers, port_pipe[1], stop_pipe[0]));
  }
  ::close(port_pipe[1]);
  ::close(stop_pipe[0]);
  int port = 0;
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  Holders holders;
  constexpr int kHolderThreads = 16;
  std::vector<std::vector<Slot>> shares(kHolderThreads);
  for (int i = 0; i < o.held; ++i) {
    Slot s;
    s.source = "127.0.0." + std::to_string(2 + i % o.addresses);
    const int kind = o.kind == "idle" ? 0 : o.kind == "tls" ? 1 : o.kind == "half-open" ? 2 : i % 3;
    s.tls = kind != 2;
    s.get = kind == 0;
    shares[static_cast<size_t>(i % kHolderThreads)].push_back(s);
  }
  for (auto& share : shares) {
    holders.threads.emplace_back(HoldSlots, std::move(share), ctx, port, std::ref(holders));
  }
  // Let the holders fill their slots (or the server's).
  const Clock::time_point fill_until = Clock::now() + std::chrono::seconds(20);
  while (holders.open.load() < o.held && Clock::now() < fill_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long reopened_before = holders.reopened.load();

  std::mutex results_mutex;
  std::vector<PostResult> results;
  std::vector<std::thread> posters;
  int held_min = o.held;
  long held_sum = 0;
  long rss_max = 0;
  const auto gap = std::chrono::microseconds(1'000'000 / o.rate);
  const Clock::time_point begin = Clock::now();
  for (int i = 0; i < o.posts; ++i) {
    std::this_thread::sleep_until(begin + gap * i);
    posters.emplace_back([&] {
      const PostResult r = RealPost(ctx, port);
      std::lock_guard lock(results_mutex);
      results.push_back(r);
    });
    const int held_now = holders.open.load();
    held_min = std::min(held_min, held_now);
    held_sum += held_now;
    rss_max = std::max(rss_max, StatusKb(child, "VmRSS:"));
  }
  for (auto& t : posters) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const long reopened = holders.reopened.load() - reopened_before;
  rss_max = std::max(rss_max, StatusKb(child, "VmRSS:"));
  const long hwm = StatusKb(child, "VmHWM:");

  holders.stop.store(true);
  for (auto& t : holders.threads) t.join();
  ::close(stop_pipe[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  SSL_CTX_free(ctx);

  std::vector<double> ms;
  std::vector<double> handshake_ms;
  for (const PostResult& r : results) {
    if (!r.answered) continue;
    ms.push_back(r.ms);
    handshake_ms.push_back(r.handshake_ms);
  }
  std::printf("webhook lockout: %d %s connections held from %d addresses, %d workers\n", o.held,
              o.kind.c_str(), o.addresses, o.workers);
  std::printf("  real posts answered within %d s: %zu of %d\n", kAnswerBudgetSeconds, ms.size(),
              o.posts);
  std::printf("  connect-to-answer: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", Percentile(ms, 0.50),
              Percentile(ms, 0.99), Percentile(ms, 1.0));
  std::printf("  of which connect to the end of the TLS handshake: p50 %.1f ms, p99 %.1f ms\n",
              Percentile(handshake_ms, 0.50), Percentile(handshake_ms, 0.99));
  std::printf("  held meanwhile: min %d, mean %.0f; holders opened again %ld times in %.0f s\n",
              held_min, o.posts > 0 ? static_cast<double>(held_sum) / o.posts : 0.0, reopened,
              seconds);
  std::printf("  server resident size: max %.1f MB during the posts, peak %.1f MB\n",
              rss_max / 1024.0, hwm / 1024.0);
  return 0;
}
