#include "telegram/outbound_queue.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "base/lease_fence.h"
#include "base/text_tools.h"
#include "telegram/http_transport.h"
#include "telegram/outbound_budget.h"
#include "telegram/outbound_merge.h"
#include "tests/support/bot_api_standin.h"
#include "tests/support/flood_limits.h"

namespace tablebot::telegram {
namespace {

using std::chrono::seconds;
using testing::BotApiStandin;
using TimePoint = std::chrono::steady_clock::time_point;

// Time moves only when the test says so.
class StepClock final : public OutboundClock {
 public:
  TimePoint Now() override { return now_; }
  void Advance(std::chrono::milliseconds by) { now_ += by; }
  void SetTo(TimePoint at) { now_ = std::max(now_, at); }

 private:
  TimePoint now_ = TimePoint{} + std::chrono::hours(1);
};

class OutboundQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BotApiStandin::Options options;
    options.tls = false;
    standin_ = std::make_unique<BotApiStandin>(options);
    ASSERT_TRUE(standin_->Start());
    telegram_.token = standin_->Token();
    telegram_.group_chat_id = "-1001234567890";
    telegram_.api_base_url = standin_->BaseUrl();
    transport_ = std::make_unique<CurlTransport>(telegram_);
    bot_ = std::make_unique<BotApi>(telegram_, *transport_);
  }

  OutboundQueue& Queue(base::OutboundSettings settings = {}) {
    queue_ = std::make_unique<OutboundQueue>(*bot_, settings, 100, log_, nullptr, clock_);
    return *queue_;
  }

  // Steps until nothing is queued, moving the clock to each next moment.
  void SendAll() {
    for (int i = 0; i < 10000; ++i) {
      const OutboundQueue::StepResult step = queue_->SendNext();
      if (step.sent) continue;
      if (!step.next) return;
      clock_.SetTo(*step.next);
    }
    FAIL() << "the queue never emptied";
  }

  static OutboundMessage Announcement(const std::string& text) {
    return {.kind = OutboundKind::kAnnouncement, .send = [text](BotApi& bot) {
              return bot.SendGroupAnnouncement(base::UrlEncodeText(text));
            }};
  }
  static OutboundMessage Confirmation(const std::string& game, const std::string& member,
                                      const std::string& name, const std::string& reply_id,
                                      const std::string& stakes, int64_t balance) {
    return {.kind = OutboundKind::kConfirmation,
            .send =
                [reply_id, member](BotApi& bot) {
                  return bot.SendConfirmationReply(base::UrlEncodeText("booked " + member),
                                                   reply_id);
                },
            .game = game,
            .member_id = member,
            .member_name = name,
            .reply_id = reply_id,
            .merge_text = stakes,
            .balance = balance};
  }
  static OutboundMessage Refusal(const std::string& game, const std::string& member,
                                 const std::string& reply_id, const std::string& text) {
    return {.kind = OutboundKind::kRefusal,
            .send = [reply_id, text](BotApi& bot) { return bot.SendReplyText(text, reply_id); },
            .game = game,
            .member_id = member,
            .member_name = "m" + member,
            .reply_id = reply_id,
            .merge_text = text};
  }

  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& r : standin_->RequestsFor("sendMessage")) out.push_back(r.Param("text"));
    return out;
  }

  std::unique_ptr<BotApiStandin> standin_;
  base::TelegramSettings telegram_;
  std::unique_ptr<CurlTransport> transport_;
  std::unique_ptr<BotApi> bot_;
  base::OperatorLog log_;
  StepClock clock_;
  std::unique_ptr<OutboundQueue> queue_;
};

base::OutboundSettings Roomy() {
  base::OutboundSettings s;
  s.chat_per_minute = s.chat_burst = s.overall_per_second = 1000;
  return s;
}

TEST_F(OutboundQueueTest, TableMessagesGoFirstThenConfirmationsThenRefusals) {
  OutboundQueue& q = Queue(Roomy());
  q.Enqueue(Refusal("G1", "7", "70", "refused 1"));
  q.Enqueue(Confirmation("G1", "8", "乙", "80", "庄 100", 900));
  q.Enqueue(Announcement("open"));
  q.Enqueue(Refusal("G1", "9", "90", "refused 2"));
  q.Enqueue(Confirmation("G1", "6", "甲", "60", "闲 50", 950));
  q.Enqueue(Announcement("video"));
  SendAll();
  EXPECT_EQ(Texts(), (std::vector<std::string>{"open", "video", "booked 8", "booked 6", "refused 1",
                                               "refused 2"}));
  // Alone, each keeps its own request form.
  const auto sent = standin_->RequestsFor("sendMessage");
  EXPECT_EQ(sent[2].query,
            "chat_id=-1001234567890&text=booked%208&disable_web_page_preview=true"
            "&reply_to_message_id=80&parse_mode=HTML");
  EXPECT_EQ(q.Stats().delivered, 6);
  EXPECT_EQ(q.Stats().merged, 0);
}

// A message made on the sending thread when its turn comes (a picture drawn then) takes its
// place in the order: what it became goes before anything queued after it, also while it was
// being made; one that came to nothing lets the next go; a fence lost meanwhile stops it all.
TEST_F(OutboundQueueTest, APreparedMessageGoesWhereItWasQueued) {
  OutboundQueue& queue = Queue(Roomy());
  bool held_while_made = false;
  queue.Enqueue(Announcement("before"));
  queue.Enqueue(
      {.kind = OutboundKind::kPicture,
       .prepare =
           [&](base::OperatorLog&) {
             held_while_made = queue.Holds(OutboundKind::kPicture, "G1");
             queue.Enqueue(Announcement("queued meanwhile"));
             return std::vector<OutboundMessage>{Announcement("page 1"), Announcement("page 2")};
           },
       .game = "G1"});
  queue.Enqueue({.kind = OutboundKind::kPicture, .prepare = [](base::OperatorLog& log) {
                   log.AppendLog("drawing failed");
                   return std::vector<OutboundMessage>{};
                 }});
  queue.Enqueue({.kind = OutboundKind::kPicture,
                 .prepare = [](base::OperatorLog&) -> std::vector<OutboundMessage> {
                   throw std::runtime_error("out of canvas");
                 },
                 .game = "G2"});
  queue.Enqueue(Announcement("after"));
  SendAll();
  EXPECT_EQ(Texts(),
            (std::vector<std::string>{"before", "page 1", "page 2", "after", "queued meanwhile"}));
  EXPECT_TRUE(held_while_made) << "the leftover files of a picture being made are left alone";
  EXPECT_TRUE(log_.Contains("drawing failed"));
  EXPECT_TRUE(log_.Contains("outbound: preparing a message of game G2 threw (out of canvas)"));
  EXPECT_EQ(queue.Stats().given_up, 0);

  standin_->Clear();
  base::LeaseFence fence;
  queue.SetFence(&fence);
  queue.Enqueue({.kind = OutboundKind::kPicture, .prepare = [&fence](base::OperatorLog&) {
                   fence.Lose("taken over");
                   return std::vector<OutboundMessage>{Announcement("page")};
                 }});
  for (int i = 0; i < 5; ++i) {
    const OutboundQueue::StepResult step = queue.SendNext();
    EXPECT_FALSE(step.sent);
    if (step.next) clock_.SetTo(*step.next);
  }
  EXPECT_EQ(standin_->Count(), 0u) << "nothing is sent once fenced";
  EXPECT_EQ(queue.Pending(), 1u);
  queue.Shutdown();  // before the fence goes
  EXPECT_TRUE(log_.Contains("outbound: gave up the announcement: still queued at shutdown"));
}

TEST_F(OutboundQueueTest, BudgetKeepsTelegramsLimits) {
  // The queue's pace against the stand-in's own count of Telegram's limits: over two
  // minutes of steady demand nothing is refused, and no minute carries more than 20.
  OutboundQueue& q = Queue();
  for (int i = 0; i < 45; ++i) q.Enqueue(Announcement("n" + std::to_string(i)));
  testing::FloodLimits telegram({.chat_per_minute = 20, .overall_per_second = 30});
  std::vector<TimePoint> sent_at;
  while (q.Pending() > 0) {
    const OutboundQueue::StepResult step = q.SendNext();
    if (step.sent) {
      sent_at.push_back(clock_.Now());
      EXPECT_EQ(telegram.Admit("-1001234567890", clock_.Now()), 0) << "message " << sent_at.size();
    } else {
      ASSERT_TRUE(step.next);
      clock_.SetTo(*step.next);
    }
  }
  ASSERT_EQ(sent_at.size(), 45u);
  // The burst goes at once; then one message each 3 s.
  EXPECT_EQ(sent_at[2], sent_at[0]);
  EXPECT_EQ(sent_at[3] - sent_at[0], seconds(3));
  EXPECT_EQ(standin_->RequestsFor("sendMessage").size(), 45u);
}

TEST_F(OutboundQueueTest, TooManyRequestsPausesTheChatForItsRetryAfter) {
  OutboundQueue& q = Queue(Roomy());
  base::Metrics metrics;
  q.SetMetrics(&metrics);
  standin_->PushAnswer("sendMessage", BotApiStandin::TooManyRequestsJson(7));
  q.Enqueue(Announcement("first"));
  q.Enqueue(Confirmation("G1", "8", "乙", "80", "庄 100", 900));
  EXPECT_NE(metrics.RenderPrometheus().find("tablebot_outbound_queue_depth 2\n"),
            std::string::npos);
  const TimePoint start = clock_.Now();
  EXPECT_TRUE(q.SendNext().sent);
  const OutboundQueue::StepResult paused = q.SendNext();
  EXPECT_FALSE(paused.sent) << "nothing goes while the chat is paused";
  ASSERT_TRUE(paused.next);
  EXPECT_EQ(*paused.next, start + seconds(7));
  clock_.SetTo(*paused.next);
  SendAll();
  EXPECT_EQ(Texts(), (std::vector<std::string>{"first", "first", "booked 8"}));
  EXPECT_EQ(q.Stats().too_many_requests, 1);
  EXPECT_EQ(q.Stats().given_up, 0);
  const std::string exposed = metrics.RenderPrometheus();
  EXPECT_NE(exposed.find("tablebot_outbound_queue_depth 0\n"), std::string::npos) << exposed;
  EXPECT_NE(exposed.find("tablebot_telegram_429_total 1\n"), std::string::npos) << exposed;
}

TEST_F(OutboundQueueTest, ConfirmationsBeyondTheBudgetAreMergedPerGame) {
  OutboundQueue& q = Queue();  // 3 at once, then one each 3 s: 4 within 5 s
  // Two confirmations fit: each goes alone.
  q.Enqueue(Confirmation("G1", "1", "甲", "10", "庄 100", 900));
  q.Enqueue(Confirmation("G1", "2", "乙", "11", "闲 50", 950));
  SendAll();
  EXPECT_EQ(Texts(), (std::vector<std::string>{"booked 1", "booked 2"}));
  standin_->Clear();

  // Eight do not: those of G2 go as one reply to the earliest; a member's two bookings
  // make one line with the balance after the later one. G3's go after.
  clock_.Advance(std::chrono::minutes(2));
  q.Enqueue(Confirmation("G2", "1", "甲", "20", "庄 100", 800));
  q.Enqueue(Confirmation("G2", "2", "<乙>", "21", "和 10，庄对 5", 935));
  q.Enqueue(Confirmation("G3", "3", "丙", "30", "闲 70", 930));
  q.Enqueue(Confirmation("G2", "1", "甲", "22", "庄 20", 780));
  q.Enqueue(Confirmation("G2", "4", "", "23", "幸运6 20", 980));
  q.Enqueue(Confirmation("G3", "5", "戊", "31", "闲 10", 990));
  q.Enqueue(Confirmation("G3", "6", "己", "32", "闲 20", 980));
  q.Enqueue(Confirmation("G3", "7", "庚", "33", "闲 30", 970));
  SendAll();
  const auto sent = standin_->RequestsFor("sendMessage");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Param("reply_to_message_id"), "20");
  EXPECT_EQ(sent[0].Param("text"),
            "<strong>✅【投注成功】✅\r\n第G2局</strong>\r\n"
            "<a href=\"tg://user?id=1\">甲</a> 庄 100，庄 20 余额：<strong>780</strong>\r\n"
            "<a href=\"tg://user?id=2\">&lt;乙&gt;</a> 和 10，庄对 5 余额：<strong>935</strong>\r\n"
            "<a href=\"tg://user?id=4\">4</a> 幸运6 20 余额：<strong>980</strong>");
  EXPECT_EQ(sent[0].Param("disable_web_page_preview"), "true");
  EXPECT_EQ(sent[0].Param("parse_mode"), "HTML");
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[1].Param("reply_to_message_id"), "30");
  EXPECT_EQ(q.Stats().delivered, 10);
  EXPECT_EQ(q.Stats().merged, 2);
}

TEST_F(OutboundQueueTest, MergedConfirmationsStayWithinTelegramsLengthAndConfirmEachOnce) {
  OutboundQueue& q = Queue();
  // Chinese names: a merged text URL-encoded would be far past what a server takes in an
  // address, so merged replies are posted.
  std::string long_name;
  for (int i = 0; i < 60; ++i) long_name += "名";
  for (int i = 0; i < 300; ++i) {
    q.Enqueue(Confirmation("G9", std::to_string(1000 + i), long_name, std::to_string(5000 + i),
                           "庄 100", 1000));
  }
  SendAll();
  std::multiset<std::string> members;
  const auto sent = standin_->RequestsFor("sendMessage");
  EXPECT_LT(sent.size(), 30u);
  for (const auto& r : sent) {
    const std::string text = r.Param("text");
    EXPECT_LE(Utf16Units(text), kMaxMessageUnits);
    for (size_t at = text.find("id="); at != std::string::npos; at = text.find("id=", at + 1)) {
      members.insert(text.substr(at + 3, 4));
    }
  }
  EXPECT_EQ(members.size(), 300u);
  EXPECT_EQ(std::set<std::string>(members.begin(), members.end()).size(), 300u);
  EXPECT_EQ(q.Stats().delivered, 300);
}

TEST_F(OutboundQueueTest, RefusalsMergeOnlyForOneMemberInOneGame) {
  OutboundQueue& q = Queue();
  for (int i = 0; i < 3; ++i) q.Enqueue(Announcement("table " + std::to_string(i)));
  q.Enqueue(Refusal("G1", "7", "70", "太少"));
  q.Enqueue(Refusal("G1", "8", "80", "余额不足"));
  q.Enqueue(Refusal("G1", "7", "71", "超限"));
  q.Enqueue(Refusal("G2", "7", "72", "已封盘"));
  SendAll();
  const auto sent = standin_->RequestsFor("sendMessage");
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[3].Param("text"), "太少\r\n\r\n超限");
  EXPECT_EQ(sent[3].Param("reply_to_message_id"), "70");
  EXPECT_EQ(sent[4].Param("text"), "余额不足");
  EXPECT_EQ(sent[5].Param("text"), "已封盘");
}

TEST_F(OutboundQueueTest, FailuresAreRetriedBoundedlyThenLoggedWithKindMemberAndGame) {
  base::OutboundSettings settings = Roomy();
  settings.attempts = 3;
  OutboundQueue& q = Queue(settings);
  standin_->SetResponder([](const testing::RecordedRequest& r) {
    const bool refused = r.Param("text") == "bad";
    return std::optional<testing::StandinAnswer>(
        refused ? testing::StandinAnswer{400, BotApiStandin::ErrorJson(400, "Bad Request")}
                : testing::StandinAnswer{502, BotApiStandin::ErrorJson(502, "Bad Gateway")});
  });
  q.Enqueue(Confirmation("G1", "8", "乙", "80", "庄 100", 900));
  q.Enqueue(Refusal("G1", "9", "90", "bad"));
  SendAll();
  EXPECT_EQ(standin_->Count(), 4u) << "three tries on 502, one on 400";
  EXPECT_EQ(q.Stats().given_up, 2);
  EXPECT_TRUE(
      log_.Contains("outbound: gave up the confirmation to member 8 (乙) of game G1: "
                    "not accepted after 3 attempts"));
  EXPECT_TRUE(
      log_.Contains("outbound: gave up the refusal to member 9 (m9) of game G1: not "
                    "accepted after 1 attempts"));
}

// Records what the queue tells of kept answers.
class RecordingTracker final : public AnswerTracker {
 public:
  void Delivered(std::vector<std::string> causes) override {
    delivered.insert(delivered.end(), causes.begin(), causes.end());
  }
  void GivenUp(const OutboundMessage& message, bool for_good) override {
    (for_good ? refused : still_owed).push_back(message.kept_as);
  }
  std::vector<std::string> delivered, refused, still_owed;
};

TEST_F(OutboundQueueTest, KeptAnswersAreReportedDeliveredOrGivenUpAndWhetherStillOwed) {
  base::OutboundSettings settings;  // 3 at once, then one each 3 s: the rest merge
  settings.attempts = 2;
  OutboundQueue& q = Queue(settings);
  RecordingTracker tracker;
  q.SetAnswerTracker(&tracker);
  standin_->SetResponder(
      [](const testing::RecordedRequest& r) -> std::optional<testing::StandinAnswer> {
        if (r.Param("text") == "bad")
          return testing::StandinAnswer{400, BotApiStandin::ErrorJson(400, "Bad Request")};
        if (r.Param("text") == "flaky")
          return testing::StandinAnswer{502, BotApiStandin::ErrorJson(502, "Bad Gateway")};
        return std::nullopt;
      });
  for (int i = 0; i < 6; ++i) {
    OutboundMessage m =
        Confirmation("G1", std::to_string(i), "n", std::to_string(10 + i), "庄 1", 9);
    m.kept_as = "confirm:" + std::to_string(i);
    q.Enqueue(std::move(m));
  }
  OutboundMessage refused = Refusal("G1", "7", "70", "bad");
  refused.kept_as = "refuse:7";
  OutboundMessage flaky = Refusal("G1", "8", "80", "flaky");
  flaky.kept_as = "refuse:8";
  q.Enqueue(std::move(refused));
  q.Enqueue(std::move(flaky));
  q.Enqueue(Refusal("G1", "9", "90", "not kept"));
  SendAll();
  EXPECT_GT(q.Stats().merged, 0) << "some of the confirmations went merged";
  std::sort(tracker.delivered.begin(), tracker.delivered.end());
  EXPECT_EQ(tracker.delivered, (std::vector<std::string>{"confirm:0", "confirm:1", "confirm:2",
                                                         "confirm:3", "confirm:4", "confirm:5"}));
  EXPECT_EQ(tracker.refused, std::vector<std::string>{"refuse:7"});
  EXPECT_EQ(tracker.still_owed, std::vector<std::string>{"refuse:8"});

  // Left at shutdown: still owed, for the next instance.
  OutboundMessage late = Refusal("G1", "7", "71", "late");
  late.kept_as = "refuse:late";
  q.Enqueue(std::move(late));
  q.Shutdown(clock_.Now());
  EXPECT_EQ(tracker.still_owed, (std::vector<std::string>{"refuse:8", "refuse:late"}));
}

// A Bot API that takes the connection and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      port_ = 0;
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(OutboundQueueShutdown, EndsWithinTheDrainTimeAndLogsWhatIsLeft) {
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  base::TelegramSettings telegram;
  telegram.token = "1:x";
  telegram.group_chat_id = "-1";
  telegram.api_base_url = "http://127.0.0.1:" + std::to_string(silent.port());
  CurlTransport transport(telegram);  // its request time-out is a minute
  BotApi bot(telegram, transport);
  base::OperatorLog log;
  base::OutboundSettings settings;
  settings.drain_seconds = 1;
  OutboundQueue queue(bot, settings, 100, log, [&transport] { transport.CancelRequests(); });
  queue.Start();
  queue.Enqueue({.kind = OutboundKind::kPhoto,
                 .send = [](BotApi& b) { return b.SendPhotoById("p"); },
                 .game = "G7"});
  queue.Enqueue({.kind = OutboundKind::kConfirmation,
                 .send = [](BotApi& b) { return b.SendConfirmationReply("x", "5"); },
                 .game = "G7",
                 .member_id = "42",
                 .member_name = "阿强"});
  queue.Shutdown();
  EXPECT_EQ(queue.Stats().given_up, 2);
  EXPECT_TRUE(log.Contains("outbound: gave up the result photo of game G7: still queued"));
  EXPECT_TRUE(log.Contains(
      "outbound: gave up the confirmation to member 42 (阿强) of game G7: still queued"));
  queue.Enqueue(
      {.kind = OutboundKind::kVideo, .send = [](BotApi& b) { return b.SendVideoById("v"); }});
  EXPECT_TRUE(log.Contains("outbound: gave up the video: queued after shutdown"));
}

}  // namespace
}  // namespace tablebot::telegram
