#include "telegram/send_retry.h"

#include <gtest/gtest.h>

#include <thread>

#include "telegram/bot_api.h"
#include "telegram/http_transport.h"
#include "tests/support/bot_api_standin.h"

namespace tablebot::telegram {
namespace {

using testing::BotApiStandin;

class SendRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BotApiStandin::Options options;
    options.tls = false;
    standin_ = std::make_unique<BotApiStandin>(options);
    ASSERT_TRUE(standin_->Start());
    settings_.token = standin_->Token();
    settings_.group_chat_id = "-1001234567890";
    settings_.api_base_url = standin_->BaseUrl();
    transport_ = std::make_unique<CurlTransport>(settings_);
    bot_ = std::make_unique<BotApi>(settings_, *transport_);
    send_ = [this] { return bot_->SendPhotoById("AgACAgpic"); };
  }

  std::unique_ptr<BotApiStandin> standin_;
  base::TelegramSettings settings_;
  std::unique_ptr<CurlTransport> transport_;
  std::unique_ptr<BotApi> bot_;
  std::function<std::string()> send_;
  base::OperatorLog log_;
};

TEST_F(SendRetryTest, WaitsOutTooManyRequestsThenSucceeds) {
  standin_->PushAnswer("sendPhoto", BotApiStandin::TooManyRequestsJson(1));
  standin_->PushAnswer("sendPhoto", BotApiStandin::ErrorJson(502, "Bad Gateway"));
  EXPECT_TRUE(SendUntilOk(send_, RetryPolicy{5, 1}, log_, "result photo"));
  EXPECT_EQ(standin_->RequestsFor("sendPhoto").size(), 3u);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(SendRetryTest, GivesUpAfterTheBoundWithOneLogLine) {
  standin_->SetResponder([](const testing::RecordedRequest&) {
    return testing::StandinAnswer{
        400, BotApiStandin::ErrorJson(400, "Bad Request: wrong file"), {}};
  });
  EXPECT_FALSE(SendUntilOk(send_, RetryPolicy{4, 1}, log_, "result photo"));
  EXPECT_EQ(standin_->RequestsFor("sendPhoto").size(), 4u);
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("result photo: not accepted after 4 attempts"), std::string::npos);
  EXPECT_NE(lines[0].find("wrong file"), std::string::npos);

  // A policy without attempts still tries once.
  standin_->Clear();
  EXPECT_FALSE(SendUntilOk(send_, RetryPolicy{0, 1}, log_, "once"));
  EXPECT_EQ(standin_->Count(), 1u);
}

TEST_F(SendRetryTest, StopRequestEndsTheWaitWithoutAnotherAttempt) {
  standin_->SetResponder([](const testing::RecordedRequest&) {
    return testing::StandinAnswer{429, BotApiStandin::TooManyRequestsJson(120), {}};
  });
  std::stop_source stop;
  bool sent = true;
  std::thread sender([&] {
    sent = SendUntilOk(stop.get_token(), send_, RetryPolicy{10, 1}, log_, "photo");
  });
  ASSERT_TRUE(standin_->WaitForRequests(1));
  stop.request_stop();
  sender.join();
  EXPECT_FALSE(sent);
  EXPECT_EQ(standin_->Count(), 1u);
  EXPECT_TRUE(log_.Contains("photo: stopped after 1 attempts"));
}

}  // namespace
}  // namespace tablebot::telegram
