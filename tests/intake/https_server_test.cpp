// The HTTPS server's guards against clients without the secret, over real TLS with raw
// client connections (a library client would not send half a request).
#include "platform/https_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/intake/intake_support.h"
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

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
};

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

}  // namespace
}  // namespace tablebot::testing
