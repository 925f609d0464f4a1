// The HTTPS server's guards against clients without the secret and against clients that
// hold connections, and the TLS it offers, over real TLS with raw client connections (a
// library client would not send half a request, or hold a connection without one).
#include "platform/https_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/telegram_fixtures.h"
#include "tests/support/test_certs.h"

namespace tablebot::testing {
namespace {

using platform::HttpsServer;
using platform::ServerOptions;
using platform::WebRequest;
using platform::WebResponse;

constexpr const char* kSecret = "server-test-secret";

// One TLS connection to 127.0.0.1 that sends exactly what it is given.
class RawClient {
 public:
  explicit RawClient(int port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{15, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    connected_ = SSL_connect(ssl_) == 1;
  }
  ~RawClient() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool Connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    return connected_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
                             static_cast<int>(bytes.size());
  }
  // Everything until the server closes or stays silent for the receive time-out.
  std::string ReadUntilClosed() {
    std::string out;
    char buf[4096];
    while (connected_) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // The first answer's status line and head (enough for these tests).
  std::string ReadHead() {
    std::string out;
    char c;
    while (connected_ && out.find("\r\n\r\n") == std::string::npos) {
      if (SSL_read(ssl_, &c, 1) != 1) break;
      out.push_back(c);
    }
    return out;
  }
  // One whole answer: its head and as many body bytes as Content-Length says.
  std::string ReadAnswer() {
    std::string out = ReadHead();
    const size_t at = out.find("Content-Length: ");
    size_t left = at == std::string::npos ? 0 : std::stoul(out.substr(at + 16));
    char c;
    while (connected_ && left > 0 && SSL_read(ssl_, &c, 1) == 1) {
      out.push_back(c);
      --left;
    }
    return out;
  }
  // True when the server closed the connection (rather than the read timing out).
  bool ClosedByServer() {
    if (!connected_) return true;
    char c;
    errno = 0;
    const int n = SSL_read(ssl_, &c, 1);
    if (n > 0) return false;
    const int error = SSL_get_error(ssl_, n);
    return error == SSL_ERROR_ZERO_RETURN ||
           (error == SSL_ERROR_SYSCALL && errno != EAGAIN && errno != EWOULDBLOCK) ||
           error == SSL_ERROR_SSL;
  }
  // True when the server has neither closed the connection nor sent anything for `ms`.
  bool QuietFor(int ms) {
    if (!connected_) return false;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, ms) == 0;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
};

// A plain TCP connection to 127.0.0.1:port that never starts its TLS handshake; -1 when
// the connect fails.
int TcpConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer closes `fd` within `ms` (whatever it sent first, e.g. a TLS alert).
bool ClosedWithin(int fd, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[512];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
  return false;
}

class HttpsServerGuardTest : public ::testing::Test {
 protected:
  // Writing to a connection the server has closed must fail, not end the test program.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void Start(const std::function<void(ServerOptions&)>& tweak = {}) {
    const TestCerts& certs = SharedTestCerts();
    ASSERT_TRUE(certs.ok()) << certs.error;
    ServerOptions o;
    o.listen_address = "127.0.0.1";
    o.port = 0;
    o.cert_file = certs.cert_file;
    o.key_file = certs.key_file;
    o.worker_threads = 2;
    if (tweak) tweak(o);
    server_.SetHandlers([](const WebRequest&, WebResponse& r) { r.body = "get"; },
                        [this](const WebRequest& q, WebResponse& r) {
                          posts_.fetch_add(1);
                          r.body = "ok " + std::to_string(q.body.size());
                        },
                        [](const WebRequest& q, WebResponse& r) {
                          if (q.Header("X-Telegram-Bot-Api-Secret-Token") == kSecret) return true;
                          r.status = 401;
                          return false;
                        });
    ASSERT_TRUE(server_.Start(o));
  }

  std::string Post(const std::string& body) {
    auto client = MakeClient(server_.Port());
    auto r = client->Post("/hook", {{"X-Telegram-Bot-Api-Secret-Token", kSecret}}, body,
                          "application/json");
    return r ? std::to_string(r->status) + " " + r->body : "no answer";
  }

  static std::string Head(const std::string& extra) {
    return "POST /hook HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + extra + "\r\n";
  }

  HttpsServer server_{[](const std::string&) {}};
  std::atomic<int> posts_{0};
};

TEST_F(HttpsServerGuardTest, SecretIsCheckedBeforeAnyBodyByteIsRead) {
  Start();
  // The head announces a body that never comes: the refusal must not wait for it.
  RawClient stranger(server_.Port());
  ASSERT_TRUE(stranger.Connected());
  ASSERT_TRUE(stranger.Send(Head("Content-Length: 100000\r\n")));
  EXPECT_NE(stranger.ReadHead().find("HTTP/1.1 401"), std::string::npos);
  // Neither does a client that waits for "100 Continue".
  RawClient polite(server_.Port());
  ASSERT_TRUE(polite.Send(Head("Content-Length: 5\r\nExpect: 100-continue\r\n")));
  EXPECT_NE(polite.ReadHead().find("HTTP/1.1 401"), std::string::npos);
  EXPECT_EQ(posts_.load(), 0);
  EXPECT_EQ(Post("{}"), "200 ok 2");
}

TEST_F(HttpsServerGuardTest, BodiesOverTheLimitAreRefusedChunkedOrNot) {
  Start();
  RawClient announced(server_.Port());
  ASSERT_TRUE(announced.Send(
      Head(std::string("X-Telegram-Bot-Api-Secret-Token: ") + kSecret +
           "\r\nContent-Length: " + std::to_string(platform::kMaxBodyBytes + 1) + "\r\n")));
  EXPECT_NE(announced.ReadHead().find("HTTP/1.1 413"), std::string::npos);

  // A chunked body announces no length: it is cut once the limit is passed.
  RawClient chunked(server_.Port());
  ASSERT_TRUE(chunked.Send(Head(std::string("X-Telegram-Bot-Api-Secret-Token: ") + kSecret +
                                "\r\nTransfer-Encoding: chunked\r\n")));
  const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  // Past the limit (the socket buffers may take all of it before the cut shows).
  for (size_t sent = 0; sent < 2 * platform::kMaxBodyBytes && chunked.Send(chunk);) {
    sent += 0x10000;
  }
  // A server still waiting for the rest would let the read time out instead.
  EXPECT_TRUE(chunked.ClosedByServer());
  EXPECT_EQ(posts_.load(), 0);

  // A chunked body within the limit is whole.
  RawClient small(server_.Port());
  ASSERT_TRUE(small.Send(Head(std::string("X-Telegram-Bot-Api-Secret-Token: ") + kSecret +
                              "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n") +
                         "3\r\n{\"a\r\n2\r\n\"}\r\n0\r\n\r\n"));
  EXPECT_NE(small.ReadUntilClosed().find("ok 5"), std::string::npos);
}

TEST_F(HttpsServerGuardTest, SlowHeadsAreClosedAndStarveNoOne) {
  Start([](ServerOptions& o) { o.head_seconds = 1; });
  // More dribbling connections than the server has threads.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<RawClient>(server_.Port()));
    ASSERT_TRUE(slow.back()->Connected());
    ASSERT_TRUE(slow.back()->Send("POST /hook HTTP/1.1\r\nHost"));
  }
  EXPECT_EQ(Post("{}"), "200 ok 2") << "a whole request is answered meanwhile";
  // Each is closed once its head is overdue, however it keeps sending.
  for (auto& client : slow) {
    client->Send(":");
    EXPECT_TRUE(client->ClosedByServer());
  }
}

TEST_F(HttpsServerGuardTest, ConnectionsPerAddressAreCapped) {
  Start([](ServerOptions& o) { o.connections_per_address = 2; });
  RawClient first(server_.Port());
  RawClient second(server_.Port());
  EXPECT_TRUE(first.Connected());
  EXPECT_TRUE(second.Connected());
  RawClient third(server_.Port());
  EXPECT_FALSE(third.Connected());
}

TEST_F(HttpsServerGuardTest, OnlyAllowedNetworksGetIn) {
  Start([](ServerOptions& o) { o.allow_networks = {"10.0.0.0/8", "::1"}; });
  RawClient outside(server_.Port());
  EXPECT_FALSE(outside.Connected());
  server_.Stop();
  Start([](ServerOptions& o) { o.allow_networks = {"10.0.0.0/8", "127.0.0.0/8"}; });
  EXPECT_EQ(Post("{}"), "200 ok 2");
}

TEST_F(HttpsServerGuardTest, AKeptConnectionServesTheNextPostAndIsClosedOnceIdle) {
  Start([](ServerOptions& o) { o.idle_seconds = 1; });
  RawClient telegram(server_.Port());
  const std::string post = Head(std::string("X-Telegram-Bot-Api-Secret-Token: ") + kSecret +
                                "\r\nContent-Length: 2\r\n") +
                           "{}";
  ASSERT_TRUE(telegram.Send(post));
  EXPECT_NE(telegram.ReadAnswer().find("HTTP/1.1 200"), std::string::npos);
  ASSERT_TRUE(telegram.Send(post));
  const std::string second = telegram.ReadAnswer();
  EXPECT_NE(second.find("HTTP/1.1 200"), std::string::npos) << "kept for the next post";
  EXPECT_EQ(second.find("Connection: close"), std::string::npos);
  // Then nothing comes: the idle time is up long before the client's read time-out.
  EXPECT_TRUE(telegram.ClosedByServer());
  EXPECT_EQ(posts_.load(), 2);
}

TEST_F(HttpsServerGuardTest, AnswersOtherThanAPostWithTheSecretCloseTheConnection) {
  Start([](ServerOptions& o) { o.idle_seconds = 60; });
  struct Case {
    const char* what;
    std::string request;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"GET without a secret", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200"},
      {"POST without the secret", Head("Content-Length: 0\r\n"), "HTTP/1.1 401"},
      {"POST with a wrong secret",
       Head("X-Telegram-Bot-Api-Secret-Token: guess\r\nContent-Length: 0\r\n"), "HTTP/1.1 401"},
      {"another method", "DELETE /hook HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405"},
  };
  for (const Case& c : cases) {
    RawClient client(server_.Port());
    ASSERT_TRUE(client.Send(c.request)) << c.what;
    const std::string answer = client.ReadAnswer();
    EXPECT_NE(answer.find(c.status), std::string::npos) << c.what << ": " << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.what;
    EXPECT_TRUE(client.ClosedByServer()) << c.what;
  }
  // A post with the secret is kept (the idle time is a minute here).
  RawClient telegram(server_.Port());
  ASSERT_TRUE(telegram.Send(Head(std::string("X-Telegram-Bot-Api-Secret-Token: ") + kSecret +
                                 "\r\nContent-Length: 2\r\n") +
                            "{}"));
  EXPECT_NE(telegram.ReadAnswer().find("HTTP/1.1 200"), std::string::npos);
  EXPECT_TRUE(telegram.QuietFor(500));
}

TEST_F(HttpsServerGuardTest, AHandshakeNotDoneByTheHeadDeadlineIsClosed) {
  Start([](ServerOptions& o) { o.head_seconds = 1; });
  // Connected, not a byte sent.
  const int silent = TcpConnect(server_.Port());
  ASSERT_GE(silent, 0);
  // Half a ClientHello: a record header announcing 200 bytes, then 3 of them.
  const int partial = TcpConnect(server_.Port());
  ASSERT_GE(partial, 0);
  const char hello[] = {0x16, 0x03, 0x01, 0x00, static_cast<char>(0xc8), 0x01, 0x00, 0x00};
  ASSERT_EQ(::send(partial, hello, sizeof hello, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof hello));
  // Handshake done, no request.
  RawClient mute(server_.Port());
  ASSERT_TRUE(mute.Connected());
  EXPECT_TRUE(ClosedWithin(silent, 10'000));
  EXPECT_TRUE(ClosedWithin(partial, 10'000));
  EXPECT_TRUE(mute.ClosedByServer());
  ::close(silent);
  ::close(partial);
  EXPECT_EQ(Post("{}"), "200 ok 2");
}

TEST_F(HttpsServerGuardTest, AFullServerClosesTheLongestIdleConnectionToAdmitANewOne) {
  Start([](ServerOptions& o) {
    o.max_connections = 4;
    o.head_seconds = 60;
    o.idle_seconds = 60;
  });
  const std::string secret = std::string("X-Telegram-Bot-Api-Secret-Token: ") + kSecret + "\r\n";
  const std::string post = Head(secret + "Content-Length: 2\r\n") + "{}";
  // Four connections, opened in turn: h[2] then posts (idle from its answer on) and h[3]
  // is in the middle of a request (its body not sent yet).
  std::vector<std::unique_ptr<RawClient>> h;
  for (int i = 0; i < 4; ++i) {
    h.push_back(std::make_unique<RawClient>(server_.Port()));
    ASSERT_TRUE(h.back()->Connected());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(h[2]->Send(post));
  EXPECT_NE(h[2]->ReadAnswer().find("HTTP/1.1 200"), std::string::npos);
  ASSERT_TRUE(h[3]->Send(Head(secret + "Content-Length: 2\r\n")));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // Each newcomer is admitted and served; the one idle the longest makes room.
  RawClient first(server_.Port());
  ASSERT_TRUE(first.Send(post));
  EXPECT_NE(first.ReadAnswer().find("HTTP/1.1 200"), std::string::npos);
  EXPECT_TRUE(h[0]->ClosedByServer());
  RawClient second(server_.Port());
  ASSERT_TRUE(second.Connected());
  EXPECT_TRUE(h[1]->ClosedByServer());
  // h[3] is older than h[2]'s last answer but in a request: h[2] goes.
  RawClient third(server_.Port());
  ASSERT_TRUE(third.Connected());
  EXPECT_TRUE(h[2]->ClosedByServer());
  EXPECT_TRUE(first.QuietFor(300));
  EXPECT_TRUE(second.QuietFor(0));
  ASSERT_TRUE(h[3]->Send("{}"));
  EXPECT_NE(h[3]->ReadAnswer().find("HTTP/1.1 200"), std::string::npos) << "finished untouched";
}

// The suite the server agreed to, or "" when the handshake failed.
std::string Negotiate(int port, int lowest, int highest, const std::string& ciphers) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  // The client offers whatever it is asked to: the server alone decides.
  SSL_CTX_set_security_level(ctx.get(), 0);
  SSL_CTX_set_min_proto_version(ctx.get(), lowest);
  SSL_CTX_set_max_proto_version(ctx.get(), highest);
  if (!ciphers.empty() && SSL_CTX_set_cipher_list(ctx.get(), ciphers.c_str()) != 1) return "";
  const int fd = TcpConnect(port);
  if (fd < 0) return "";
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx.get());
  SSL_set_fd(ssl, fd);
  std::string agreed;
  if (SSL_connect(ssl) == 1) agreed = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
  SSL_free(ssl);
  ::close(fd);
  return agreed;
}

TEST_F(HttpsServerGuardTest, OnlyForwardSecretAeadSuitesOnTls12AndLater) {
  // An RSA certificate, as the self-signed recipe of the deployment guide makes: the one
  // that would allow static-RSA key exchange.
  const std::string dir = ::testing::TempDir() + "rsa-identity-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string make = "openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes -keyout " +
                           dir + "/server.key -out " + dir +
                           "/server.pem -subj /CN=localhost >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  Start([&](ServerOptions& o) {
    o.cert_file = dir + "/server.pem";
    o.key_file = dir + "/server.key";
  });
  const int port = server_.Port();

  struct Case {
    const char* ciphers;
    bool agreed;
  };
  for (const Case& c : std::vector<Case>{
           {"ECDHE-RSA-AES128-GCM-SHA256", true},
           {"ECDHE-RSA-CHACHA20-POLY1305", true},
           {"AES128-SHA", false},                 // static RSA, CBC
           {"AES256-GCM-SHA384", false},          // static RSA, AEAD
           {"ECDHE-RSA-AES128-SHA", false},       // forward secret, CBC
           {"ECDHE-RSA-AES256-SHA384", false},    // forward secret, CBC
           {"DHE-RSA-AES128-GCM-SHA256", false},  // finite-field DHE
       }) {
    EXPECT_EQ(!Negotiate(port, TLS1_2_VERSION, TLS1_2_VERSION, c.ciphers).empty(), c.agreed)
        << c.ciphers;
  }
  EXPECT_FALSE(Negotiate(port, TLS1_3_VERSION, TLS1_3_VERSION, "").empty());
  EXPECT_EQ(Negotiate(port, TLS1_VERSION, TLS1_VERSION, "ALL"), "") << "TLS 1.0";
  EXPECT_EQ(Negotiate(port, TLS1_1_VERSION, TLS1_1_VERSION, "ALL"), "") << "TLS 1.1";

  // Every TLS 1.2 suite this OpenSSL knows, offered alone: what is agreed is all
  // ECDHE with an AEAD cipher.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> all(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  SSL_CTX_set_security_level(all.get(), 0);
  ASSERT_EQ(SSL_CTX_set_cipher_list(all.get(), "ALL:COMPLEMENTOFALL"), 1);
  std::set<std::string> agreed;
  STACK_OF(SSL_CIPHER)* known = SSL_CTX_get_ciphers(all.get());
  for (int i = 0; i < sk_SSL_CIPHER_num(known); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(known, i);
    if (std::string(SSL_CIPHER_get_version(cipher)) == "TLSv1.3") continue;
    const std::string name = SSL_CIPHER_get_name(cipher);
    if (Negotiate(port, TLS1_2_VERSION, TLS1_2_VERSION, name).empty()) continue;
    agreed.insert(name);
    EXPECT_TRUE(SSL_CIPHER_get_kx_nid(cipher) == NID_kx_ecdhe && SSL_CIPHER_is_aead(cipher))
        << name << " was agreed";
  }
  EXPECT_EQ(agreed,
            (std::set<std::string>{"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384",
                                   "ECDHE-RSA-CHACHA20-POLY1305"}));
  std::filesystem::remove_all(dir);
}

TEST(NetworkTest, AddressesMatchTheirNetworks) {
  auto contains = [](const std::string& network, const std::string& address) {
    const std::optional<platform::Network> net = platform::ParseNetwork(network);
    if (!net) return false;
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) {
      return platform::NetworkContains(*net, AF_INET, bytes);
    }
    if (::inet_pton(AF_INET6, address.c_str(), bytes) != 1) return false;
    return platform::NetworkContains(*net, AF_INET6, bytes);
  };
  struct Case {
    const char* network;
    const char* address;
    bool in;
  };
  for (const Case& c : std::vector<Case>{
           {"149.154.160.0/20", "149.154.167.220", true},
           {"149.154.160.0/20", "149.154.176.1", false},
           {"91.108.4.0/22", "91.108.7.255", true},
           {"127.0.0.1", "127.0.0.1", true},
           {"127.0.0.1", "127.0.0.2", false},
           {"0.0.0.0/0", "8.8.8.8", true},
           {"149.154.160.0/20", "::ffff:149.154.161.5", true},  // a dual-stack peer
           {"2001:b28:f23d::/48", "2001:b28:f23d:f001::a", true},
           {"2001:b28:f23d::/48", "2001:b28:f23e::1", false},
           {"10.0.0.0/8", "::1", false},
       }) {
    EXPECT_EQ(contains(c.network, c.address), c.in) << c.network << " " << c.address;
  }
  for (const char* bad : {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0/8", "host/8", "1/x"}) {
    EXPECT_FALSE(platform::ParseNetwork(bad).has_value()) << bad;
  }
}

// A handler that throws is answered 500 and reported with what it threw, never silently.
TEST(HttpsServerFailures, AThrowingHandlerIsAnswered500AndReported) {
  std::mutex mutex;
  std::vector<std::string> lines;
  HttpsServer server([&](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  });
  const TestCerts& certs = SharedTestCerts();
  ASSERT_TRUE(certs.ok()) << certs.error;
  ServerOptions o;
  o.listen_address = "127.0.0.1";
  o.cert_file = certs.cert_file;
  o.key_file = certs.key_file;
  server.SetHandlers(
      [](const WebRequest&, WebResponse&) { throw 3; },
      [](const WebRequest&, WebResponse&) { throw std::runtime_error("update without a chat"); },
      nullptr);
  ASSERT_TRUE(server.Start(o));
  auto client = MakeClient(server.Port());
  auto posted = client->Post("/hook", "{}", "application/json");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 500);
  auto got = MakeClient(server.Port())->Get("/page");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 500);
  server.Stop();
  std::lock_guard lock(mutex);
  auto has = [&](const std::string& piece) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(piece) != std::string::npos; });
  };
  EXPECT_TRUE(
      has("webhook server: POST /hook failed in its handler (update without a chat) and "
          "was answered 500"));
  EXPECT_TRUE(
      has("webhook server: GET /page failed in its handler (an exception of unknown type)"));
}

}  // namespace
}  // namespace tablebot::testing
