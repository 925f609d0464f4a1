#include "telegram/webhook_command.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/support/bot_api_standin.h"
#include "tests/support/test_certs.h"

namespace tablebot::telegram {
namespace {

using testing::BotApiStandin;

class WebhookCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& certs = testing::SharedTestCerts();
    ASSERT_TRUE(certs.ok()) << certs.error;
    BotApiStandin::Options options;
    options.cert_file = certs.cert_file;
    options.key_file = certs.key_file;
    standin_ = std::make_unique<BotApiStandin>(options);
    ASSERT_TRUE(standin_->Start());
    auto& t = settings_.telegram;
    t.token = standin_->Token();
    t.api_base_url = standin_->BaseUrl();
    t.ca_file = certs.ca_file;
    auto& w = settings_.webhook;
    w.host_name = "bot.example.test";
    w.public_ip = "203.0.113.7";
    w.secret_token = "webhook-secret-Qx7";
    w.max_connections = 40;
    w.certificate_upload = certs.cert_file;
    log_.AddSecret(t.token);
    log_.AddSecret(w.secret_token);
  }

  std::unique_ptr<BotApiStandin> standin_;
  base::Settings settings_;
  base::OperatorLog log_;
};

TEST_F(WebhookCommandTest, RegistersWithFormFieldsAndUploadsTheCertificate) {
  auto result = SetWebhookCommand(settings_, log_);
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(result.accepted);

  auto requests = standin_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/bot" + standin_->Token() + "/setWebhook");
  ASSERT_NE(r.Part("url"), nullptr);
  EXPECT_EQ(r.Part("url")->data, "https://bot.example.test/");
  ASSERT_NE(r.Part("max_connections"), nullptr);
  EXPECT_EQ(r.Part("max_connections")->data, "40");
  ASSERT_NE(r.Part("ip_address"), nullptr);
  EXPECT_EQ(r.Part("ip_address")->data, "203.0.113.7");
  ASSERT_NE(r.Part("secret_token"), nullptr);
  EXPECT_EQ(r.Part("secret_token")->data, "webhook-secret-Qx7");
  ASSERT_NE(r.Part("allowed_updates"), nullptr);
  EXPECT_EQ(r.Part("allowed_updates")->data, "[\"message\",\"callback_query\"]");
  EXPECT_EQ(r.Part("drop_pending_updates"), nullptr) << "kept unless asked for";
  ASSERT_NE(r.Part("certificate"), nullptr);
  std::ifstream cert(settings_.webhook.certificate_upload, std::ios::binary);
  std::string cert_bytes((std::istreambuf_iterator<char>(cert)), std::istreambuf_iterator<char>());
  EXPECT_EQ(r.Part("certificate")->data, cert_bytes);
  EXPECT_FALSE(r.Part("certificate")->filename.empty());

  // curl's output (the Bot API's answer) reached the log; no secret did.
  EXPECT_TRUE(log_.Contains("Webhook was set"));
  EXPECT_FALSE(log_.Contains(standin_->Token()));
  EXPECT_FALSE(log_.Contains("webhook-secret-Qx7"));
}

TEST_F(WebhookCommandTest, AddressCarriesAPortOtherThan443) {
  struct Case {
    int port, public_port;
    const char* path;
    const char* url;
  };
  const Case cases[] = {
      {443, 0, "", "https://bot.example.test/"},
      {8443, 0, "", "https://bot.example.test:8443/"},
      {8443, 443, "", "https://bot.example.test/"},  // forwarded from 443
      {443, 88, "", "https://bot.example.test:88/"},
      {8001, 443, "/vip/updates", "https://bot.example.test/vip/updates"},  // behind a front
      {8001, 8443, "/vip", "https://bot.example.test:8443/vip"}};
  for (const Case& c : cases) {
    settings_.webhook.port = c.port;
    settings_.webhook.public_port = c.public_port;
    settings_.webhook.path = c.path;
    EXPECT_EQ(WebhookAddress(settings_.webhook), c.url) << c.port << "/" << c.public_port;
  }
  // What Telegram receives, with the pending updates dropped on request.
  settings_.webhook.port = 8002;
  settings_.webhook.public_port = 8443;
  settings_.webhook.path = "/groups/vip";
  settings_.webhook.drop_pending_updates = 1;
  ASSERT_TRUE(SetWebhookCommand(settings_, log_).accepted);
  auto requests = standin_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_NE(requests[0].Part("url"), nullptr);
  EXPECT_EQ(requests[0].Part("url")->data, "https://bot.example.test:8443/groups/vip");
  ASSERT_NE(requests[0].Part("drop_pending_updates"), nullptr);
  EXPECT_EQ(requests[0].Part("drop_pending_updates")->data, "true");
}

TEST_F(WebhookCommandTest, SecretsStayOffTheCommandLine) {
  auto line = BuildSetWebhookCommand(settings_);
  EXPECT_EQ(line.program, "curl");
  std::string token_tail = standin_->Token().substr(standin_->Token().find(':'));
  for (const auto& arg : line.args) {
    EXPECT_EQ(arg.find(token_tail), std::string::npos) << arg;
    EXPECT_EQ(arg.find("webhook-secret-Qx7"), std::string::npos) << arg;
  }
  EXPECT_NE(line.config.find(token_tail), std::string::npos);
  EXPECT_NE(line.config.find("webhook-secret-Qx7"), std::string::npos);
}

TEST_F(WebhookCommandTest, OptionalFieldsAreLeftOutAndRefusalIsNotSuccess) {
  settings_.webhook.certificate_upload.clear();
  settings_.webhook.public_ip.clear();
  settings_.webhook.secret_token.clear();
  standin_->PushAnswer(
      "setWebhook",
      BotApiStandin::ErrorJson(400, "Bad Request: bad webhook: HTTPS url must be provided"));
  auto result = SetWebhookCommand(settings_, log_);
  EXPECT_TRUE(result.started);
  EXPECT_FALSE(result.accepted);
  auto requests = standin_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].Part("url"), nullptr);
  EXPECT_EQ(requests[0].Part("certificate"), nullptr);
  EXPECT_EQ(requests[0].Part("ip_address"), nullptr);
  EXPECT_EQ(requests[0].Part("secret_token"), nullptr);
  EXPECT_TRUE(log_.Contains("bad webhook"));
}

TEST_F(WebhookCommandTest, MissingCurlIsReportedAsNotStarted) {
  settings_.webhook.curl_program = "/nonexistent/curl";
  auto result = SetWebhookCommand(settings_, log_);
  EXPECT_FALSE(result.started);
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(standin_->Count(), 0u);
  EXPECT_TRUE(log_.Lines().empty());
}

}  // namespace
}  // namespace tablebot::telegram
