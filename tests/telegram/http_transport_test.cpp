#include "telegram/http_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace
}  // namespace tablebot::telegram
