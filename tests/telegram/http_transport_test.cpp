#include "telegram/http_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>

#include "telegram/bot_api.h"
#include "telegram/encoding.h"
#include "tests/support/bot_api_standin.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_env.h"

namespace tablebot::telegram {
namespace {

using testing::BotApiStandin;

BotApiStandin::Options TlsOptions(const testing::TestCerts& certs) {
  BotApiStandin::Options options;
  options.cert_file = certs.cert_file;
  options.key_file = certs.key_file;
  return options;
}

std::string GetMe(const BotApiStandin& standin, const std::string& base) {
  return base + "/bot" + standin.Token() + "/getMe";
}

// A stand-in that keeps connections open, as Telegram does; over TLS unless `tls` is off.
BotApiStandin::Options KeepAliveOptions(bool tls = true) {
  BotApiStandin::Options options;
  if (tls) options = TlsOptions(testing::SharedTestCerts());
  options.tls = tls;
  options.keep_alive = true;
  return options;
}

base::TelegramSettings TrustingTestCa() {
  base::TelegramSettings settings;
  settings.ca_file = testing::SharedTestCerts().ca_file;
  return settings;
}

std::set<int> ClientPorts(const std::vector<testing::RecordedRequest>& requests) {
  std::set<int> ports;
  for (const auto& request : requests) ports.insert(request.client_port);
  return ports;
}

TEST(CurlTransport, TrustsOnlyTheConfiguredCaAndChecksTheHostName) {
  const auto& trusted = testing::SharedTestCerts();
  ASSERT_TRUE(trusted.ok()) << trusted.error;
  auto other = testing::MakeTestCerts(testing::MakeTempDir("other-ca"));
  ASSERT_TRUE(other.ok()) << other.error;

  BotApiStandin good(TlsOptions(trusted));
  ASSERT_TRUE(good.Start());
  BotApiStandin foreign(TlsOptions(other));
  ASSERT_TRUE(foreign.Start());
  // A certificate from the trusted CA, but for 127.0.0.1, served on 127.0.0.2.
  auto wrong_host_options = TlsOptions(trusted);
  wrong_host_options.host = "127.0.0.2";
  BotApiStandin wrong_host(wrong_host_options);
  ASSERT_TRUE(wrong_host.Start());

  base::TelegramSettings settings;
  settings.ca_file = trusted.ca_file;
  CurlTransport transport(settings);
  EXPECT_TRUE(ResponseOk(transport.HttpRequest(GetMe(good, good.BaseUrl()), Method::kGet, "", "")));
  EXPECT_TRUE(ResponseOk(transport.HttpRequest(
      GetMe(good, "https://localhost:" + std::to_string(good.Port())), Method::kGet, "", "")));

  EXPECT_EQ(transport.HttpRequest(GetMe(foreign, foreign.BaseUrl()), Method::kGet, "", ""), "");
  EXPECT_EQ(foreign.Count(), 0u);
  EXPECT_EQ(transport.HttpRequest(GetMe(wrong_host, wrong_host.BaseUrl()), Method::kGet, "", ""),
            "");
  EXPECT_EQ(wrong_host.Count(), 0u);

  // Without a configured bundle the system's CAs apply, which do not know the test CA.
  CurlTransport system_cas(base::TelegramSettings{});
  EXPECT_EQ(system_cas.HttpRequest(GetMe(good, good.BaseUrl()), Method::kGet, "", ""), "");
}

TEST(CurlTransport, PostsExactBytesWithHeaderLinesAndAddsHttpPrefix) {
  BotApiStandin::Options options;
  options.tls = false;
  BotApiStandin standin(options);
  ASSERT_TRUE(standin.Start());
  CurlTransport transport(base::TelegramSettings{});

  // No "http" in front: requested as http://
  std::string address =
      "127.0.0.1:" + std::to_string(standin.Port()) + "/bot" + standin.Token() + "/sendDocument";
  const std::string body("a\0b\r\n\xff", 6);
  std::string answer = transport.HttpRequest(
      address, Method::kPost, body, "Content-Type: application/octet-stream\r\n\r\nX-Trace: 7\r\n");
  EXPECT_TRUE(ResponseOk(answer)) << answer;
  auto requests = standin.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_TRUE(requests[0].body == body);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(requests[0].Header("X-Trace"), "7");

  // A value placed as held, with a space and a line break, still reaches the server.
  standin.Clear();
  std::string raw = standin.BaseUrl() + "/bot" + standin.Token() +
                    "/sendMessage?reply_markup={\"text\": \"a b\"}&text=x\r\ny";
  EXPECT_TRUE(ResponseOk(transport.HttpRequest(raw, Method::kGet, "", "")));
  requests = standin.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Param("reply_markup"), "{\"text\": \"a b\"}");
  EXPECT_EQ(requests[0].Param("text"), "x\r\ny");
}

TEST(CurlTransport, FollowsRedirectsAndReturnsErrorBodies) {
  BotApiStandin::Options options;
  options.tls = false;
  BotApiStandin standin(options);
  ASSERT_TRUE(standin.Start());
  const std::string me = "/bot" + standin.Token() + "/getMe";
  standin.PushAnswer("moved", testing::StandinAnswer{302, "", {{"Location", me}}});
  standin.PushAnswer("getMe", BotApiStandin::OkJson("{\"id\":1}"));
  CurlTransport transport(base::TelegramSettings{});
  std::string base = standin.BaseUrl() + "/bot" + standin.Token();
  EXPECT_EQ(transport.HttpRequest(base + "/moved", Method::kGet, "", ""),
            BotApiStandin::OkJson("{\"id\":1}"));

  standin.PushAnswer("sendMessage", BotApiStandin::TooManyRequestsJson(3));
  std::string refused = transport.HttpRequest(base + "/sendMessage", Method::kGet, "", "");
  EXPECT_FALSE(ResponseOk(refused));
  EXPECT_EQ(RetryAfterSeconds(refused), 3);

  // A refusal without a body (here: a request line past the server's limit) reads as the
  // refusal it is, not as a lost connection.
  const std::string too_long = transport.HttpRequest(
      base + "/sendMessage?text=" + std::string(20000, 'x'), Method::kGet, "", "");
  EXPECT_FALSE(ResponseOk(too_long));
  EXPECT_NE(too_long.find("\"error_code\":414"), std::string::npos) << too_long;
}

TEST(CurlTransport, ServerThatNeverAnswersEndsWithEmptyBody) {
  // A listening socket that never accepts: the connection completes, nothing answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  base::TelegramSettings settings;
  settings.connect_timeout_seconds = 1;
  settings.request_timeout_seconds = 1;
  CurlTransport transport(settings);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/bot1:x/getMe";
  EXPECT_EQ(transport.HttpRequest(url, Method::kGet, "", ""), "");
  ::close(fd);
}

TEST(CurlTransportConnections, LaterRequestsRideTheFirstConnectionUntilTheServerClosesIt) {
  ASSERT_TRUE(testing::SharedTestCerts().ok()) << testing::SharedTestCerts().error;
  BotApiStandin standin(KeepAliveOptions());
  ASSERT_TRUE(standin.Start());
  CurlTransport transport(TrustingTestCa());
  const std::string base = standin.BaseUrl() + "/bot" + standin.Token();
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(ResponseOk(transport.HttpRequest(base + "/getMe", Method::kGet, "", "")));
  }
  EXPECT_TRUE(ResponseOk(transport.HttpRequest(base + "/sendDocument", Method::kPost, "x", "")));
  auto requests = standin.Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(ClientPorts(requests).size(), 1u);

  // The server goes away (stopping closes the kept connection once it idles out) and comes
  // back on the same port: the next request opens a new connection instead of failing on
  // the closed one.
  standin.Stop();
  auto again_options = KeepAliveOptions();
  again_options.port = standin.Port();
  BotApiStandin again(again_options);
  ASSERT_TRUE(again.Start());
  EXPECT_TRUE(ResponseOk(transport.HttpRequest(base + "/getMe", Method::kGet, "", "")));
  EXPECT_EQ(again.Count(), 1u);
}

TEST(CurlTransportConnections, ARequestCarriesNothingOfTheOneBefore) {
  BotApiStandin standin(KeepAliveOptions(/*tls=*/false));
  ASSERT_TRUE(standin.Start());
  CurlTransport transport(base::TelegramSettings{});
  const std::string base = standin.BaseUrl() + "/bot" + standin.Token();
  const std::string upload = BuildPhotoUploadBody("PNGDATA");
  const std::string multipart =
      std::string("Content-Type: multipart/form-data; boundary=") + kMultipartBoundary;
  ASSERT_TRUE(ResponseOk(transport.HttpRequest(base + "/sendPhoto?chat_id=1", Method::kPost, upload,
                                               multipart + "\r\nX-Trace: 7")));
  ASSERT_TRUE(
      ResponseOk(transport.HttpRequest(base + "/sendMessage?text=a", Method::kGet, "", "")));
  ASSERT_TRUE(ResponseOk(transport.HttpRequest(base + "/sendDocument", Method::kPost, "b=2", "")));

  const auto requests = standin.Requests();
  ASSERT_EQ(requests.size(), 3u);
  ASSERT_EQ(ClientPorts(requests).size(), 1u);  // one handle served all three
  ASSERT_NE(requests[0].Part("photo"), nullptr);
  EXPECT_EQ(requests[0].Part("photo")->data, "PNGDATA");

  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[1].Header("Content-Type"), "");
  EXPECT_EQ(requests[1].Header("X-Trace"), "");

  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].body, "b=2");
  EXPECT_TRUE(requests[2].parts.empty());
  EXPECT_EQ(requests[2].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[2].Header("X-Trace"), "");
}

TEST(CurlTransportConnections, CancelEndsTheRequestInFlightAndFailsLaterOnes) {
  ASSERT_TRUE(testing::SharedTestCerts().ok()) << testing::SharedTestCerts().error;
  // The stand-in answers the request that curl gave up on: no SIGPIPE for that write.
  std::signal(SIGPIPE, SIG_IGN);
  // sendMessage is answered only once the test lets it, or after 10 s. Declared before the
  // stand-in, whose server threads use them until it stops.
  std::mutex mutex;
  std::condition_variable changed;
  bool arrived = false;
  bool released = false;
  BotApiStandin standin(KeepAliveOptions());
  standin.SetResponder(
      [&](const testing::RecordedRequest& request) -> std::optional<testing::StandinAnswer> {
        if (request.api_method != "sendMessage") return std::nullopt;
        std::unique_lock lock(mutex);
        arrived = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
        return testing::StandinAnswer{200, BotApiStandin::OkJson(), {}};
      });
  ASSERT_TRUE(standin.Start());
  CurlTransport transport(TrustingTestCa());
  const std::string base = standin.BaseUrl() + "/bot" + standin.Token();
  // The blocked request rides a kept connection, like most requests do.
  ASSERT_TRUE(ResponseOk(transport.HttpRequest(base + "/getMe", Method::kGet, "", "")));

  std::string answer = "not returned";
  std::thread sender(
      [&] { answer = transport.HttpRequest(base + "/sendMessage", Method::kGet, "", ""); });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return arrived; }));
  }
  transport.CancelRequests();
  sender.join();
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  EXPECT_EQ(answer, "");

  EXPECT_EQ(transport.HttpRequest(base + "/getMe", Method::kGet, "", ""), "");
  EXPECT_EQ(standin.RequestsFor("getMe").size(), 1u);
}

TEST(CurlTransportConnections, ThreadsSharingATransportGetTheirOwnRequestsAndAnswers) {
  ASSERT_TRUE(testing::SharedTestCerts().ok()) << testing::SharedTestCerts().error;
  BotApiStandin standin(KeepAliveOptions());
  standin.SetResponder([](const testing::RecordedRequest& request) {
    return std::optional<testing::StandinAnswer>(
        {200, BotApiStandin::OkJson("\"" + request.Param("n") + "\""), {}});
  });
  ASSERT_TRUE(standin.Start());
  CurlTransport transport(TrustingTestCa());
  const std::string base = standin.BaseUrl() + "/bot" + standin.Token();
  constexpr int kEach = 30;
  // One thread posts with a header, the other gets without: neither may see the other's.
  std::vector<std::string> wrong_answers[2];
  auto send = [&](int thread) {
    for (int i = 0; i < kEach; ++i) {
      const std::string n = std::to_string(thread) + "-" + std::to_string(i);
      const std::string answer =
          thread == 0 ? transport.HttpRequest(base + "/sendDocument?n=" + n, Method::kPost,
                                              "post " + n, "X-Thread: poster")
                      : transport.HttpRequest(base + "/sendMessage?n=" + n, Method::kGet, "", "");
      if (answer != BotApiStandin::OkJson("\"" + n + "\"")) wrong_answers[thread].push_back(answer);
    }
  };
  std::thread poster(send, 0);
  std::thread getter(send, 1);
  poster.join();
  getter.join();
  EXPECT_TRUE(wrong_answers[0].empty()) << wrong_answers[0].front();
  EXPECT_TRUE(wrong_answers[1].empty()) << wrong_answers[1].front();

  const auto requests = standin.Requests();
  ASSERT_EQ(requests.size(), 2u * kEach);
  for (const auto& request : requests) {
    const std::string n = request.Param("n");
    if (request.api_method == "sendDocument") {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.body, "post " + n);
      EXPECT_EQ(request.Header("X-Thread"), "poster");
    } else {
      EXPECT_EQ(request.method, "GET") << n;
      EXPECT_EQ(request.body, "") << n;
      EXPECT_EQ(request.Header("X-Thread"), "") << n;
    }
  }
  // Never more than two requests at once, so never more than two connections.
  EXPECT_LE(ClientPorts(requests).size(), 2u);
}

}  // namespace
}  // namespace tablebot::telegram
