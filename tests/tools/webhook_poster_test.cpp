// Simulated members posting to a local TLS webhook; every body read back through the bot's
// own update decoder.
#include "tools/simulator/webhook_poster.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <ctime>
#include <mutex>
#include <thread>

#include "telegram/update_record.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_env.h"

namespace tablebot::sim {
namespace {

// The value the webhook expects in the X-Telegram-Bot-Api-Secret-Token header of every post.
constexpr const char* kSecret = "hook-secret-7";
constexpr std::int64_t kChatId = -1001234567890;

// One POST as received: its secret header and raw body.
struct Captured {
  std::string secret;
  std::string body;
};

// A webhook on 127.0.0.1 that records every POST; answers 500 to texts in `fail_texts`.
class RecordingWebhook {
 public:
  // Decodes each body with the bot's own decoder and records the header and body under the mutex.
  // When the decoded text equals any entry in `fail_texts` it answers 500, still with the "ok"
  // body.
  explicit RecordingWebhook(std::vector<std::string> fail_texts = {})
      : server_(testing::SharedTestCerts().cert_file.c_str(),
                testing::SharedTestCerts().key_file.c_str()),
        fail_texts_(std::move(fail_texts)) {
    server_.Post("/hook", [this](const httplib::Request& request, httplib::Response& response) {
      const telegram::UpdateRecord update = telegram::DecodeWebhookUpdate(request.body);
      std::lock_guard lock(mutex_);
      captured_.push_back(
          {request.get_header_value("X-Telegram-Bot-Api-Secret-Token"), request.body});
      for (const std::string& text : fail_texts_) {
        if (update.text == text) response.status = 500;
      }
      response.set_content("ok", "text/html");
    });
    // The port is bound before the serving thread starts, so Settings can report it at once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // `stop` makes `listen_after_bind` return, which lets the join finish.
  ~RecordingWebhook() {
    server_.stop();
    thread_.join();
  }

  // Points a poster at this webhook over TLS, verified with the shared test CA. Replies and button
  // presses are checked against prompt message 77 and the bot name set here.
  PosterSettings Settings() const {
    PosterSettings settings;
    settings.target = {"127.0.0.1", port_, "/hook"};
    settings.ca_file = testing::SharedTestCerts().ca_file;
    settings.secret = kSecret;
    settings.chat_id = kChatId;
    settings.bot_username = "demo_table_bot";
    settings.prompt_message_id = 77;
    return settings;
  }
  // Returns a copy taken under the lock, since the server thread appends concurrently.
  std::vector<Captured> Captures() const {
    std::lock_guard lock(mutex_);
    return captured_;
  }

 private:
  httplib::SSLServer server_;
  std::vector<std::string> fail_texts_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Captured> captured_;  // guarded by mutex_
};

// Every habit's texts, some of them several times, posted at once.
std::vector<PlannedPost> EveryHabit() {
  // Six members times four scripted utterances give 24 posts, plus the two hand-written ones below
  // for 26.
  std::vector<PlannedPost> posts;
  MemberScript script(3);
  for (const Member& member : MakeMembers(6, 910000001)) {
    for (int i = 0; i < 4; ++i) posts.push_back({member, script.Next(member), "open"});
  }
  // Texts that stress the encoding: "/" (escaped by Telegram), emoji beyond U+FFFF.
  const Member member = MakeMembers(1, 910000001)[0];
  posts.push_back({member, {"庄100/和100", Intent::kBet}, "open"});
  posts.push_back({member, {"🔥🔥🔥 \"好\"", Intent::kChat}, "open"});
  return posts;
}

TEST(WebhookPosterTest, PostsUpdatesTheBotDecodes) {
  ASSERT_TRUE(testing::SharedTestCerts().ok()) << testing::SharedTestCerts().error;
  RecordingWebhook webhook;
  const std::vector<PlannedPost> posts = EveryHabit();
  // `before` and `after` bracket the run, bounding each update's `date`.
  const std::int64_t before = std::time(nullptr);
  WebhookPoster poster(webhook.Settings(), [](const std::string&) {});
  // All posts are enqueued for now, so none waits for a later send time; stats and captures are
  // read only after Finish.
  for (const PlannedPost& post : posts) poster.Enqueue(WebhookPoster::Clock::now(), post);
  poster.Finish();
  const std::int64_t after = std::time(nullptr);

  const PostStats stats = poster.Stats();
  EXPECT_TRUE(stats.AllOk());
  EXPECT_EQ(stats.posted, static_cast<int>(posts.size()));
  EXPECT_EQ(stats.by_status.at(200), static_cast<int>(posts.size()));

  const std::vector<Captured> captured = webhook.Captures();
  ASSERT_EQ(captured.size(), posts.size());
  std::int64_t last_update = 0, last_message = 0;
  for (std::size_t i = 0; i < posts.size(); ++i) {
    const PlannedPost& post = posts[i];  // one worker posts in queue order
    SCOPED_TRACE(post.utterance.text);
    EXPECT_EQ(captured[i].secret, kSecret);
    for (unsigned char c : captured[i].body) ASSERT_LT(c, 0x80) << "non-ASCII byte in the body";

    const telegram::UpdateRecord update = telegram::DecodeWebhookUpdate(captured[i].body);
    EXPECT_EQ(update.text, post.utterance.text);
    EXPECT_EQ(update.chat_id, kChatId);
    EXPECT_EQ(update.from_id, post.member.id);
    EXPECT_EQ(update.from_first_name, post.member.first_name);
    EXPECT_FALSE(update.from_is_bot);
    EXPECT_FALSE(update.is_callback);
    EXPECT_GE(update.date, before);
    EXPECT_LE(update.date, after);
    // Update and message ids must rise strictly from post to post.
    EXPECT_GT(update.update_id, last_update);
    EXPECT_GT(update.message_id, last_message);
    last_update = update.update_id;
    last_message = update.message_id;
    // Utterances marked as replies must point at prompt 77 sent by the configured bot; all others
    // carry reply id 0.
    if (post.utterance.reply_to_prompt) {
      EXPECT_EQ(update.reply_to_message_id, 77);
      EXPECT_TRUE(update.reply_to_from_is_bot);
      EXPECT_EQ(update.reply_to_from_username, "demo_table_bot");
    } else {
      EXPECT_EQ(update.reply_to_message_id, 0);
    }
  }
}

TEST(WebhookPosterTest, ButtonPressesArriveAsCallbackQueriesTheBotCanAnswer) {
  ASSERT_TRUE(testing::SharedTestCerts().ok()) << testing::SharedTestCerts().error;
  RecordingWebhook webhook;
  std::vector<std::string> lines;
  WebhookPoster poster(webhook.Settings(), [&](const std::string& line) { lines.push_back(line); });
  const Member member = MakeMembers(1, 910000001).front();
  MemberScript script(7);
  const Utterance press = script.ButtonPress();
  poster.Enqueue(WebhookPoster::Clock::now(), {member, press, "open"});
  poster.Finish();
  const std::vector<Captured> captured = webhook.Captures();
  ASSERT_EQ(captured.size(), 1u);
  const telegram::UpdateRecord update = telegram::DecodeWebhookUpdate(captured[0].body);
  EXPECT_TRUE(update.is_callback);
  // A button press carries one of two callback data values, delivered under the bot's prompt
  // message.
  EXPECT_TRUE(update.callback_data == "CXYE" || update.callback_data == "ZJTZ");
  EXPECT_EQ(update.callback_data, press.text);
  EXPECT_EQ(update.callback_from_id, member.id);
  EXPECT_EQ(update.chat_id, kChatId);
  EXPECT_EQ(update.callback_message_id, 77) << "under the bot's prompt";
  EXPECT_FALSE(update.callback_query_id.empty());
  ASSERT_EQ(lines.size(), 1u);
  // The poster logs exactly one line for the press, starting "press <query id> ".
  EXPECT_EQ(lines[0].rfind("press " + update.callback_query_id + " ", 0), 0u) << lines[0];
}

// The habits between them type every bet token, in both cases for the letters.
TEST(MemberScriptTest, HabitsCoverEveryToken) {
  // Six members times 200 utterances. They are joined with "\n", so a token searched for with a
  // leading "\n" must appear at the start of some utterance.
  MemberScript script(11);
  std::string all;
  int odd = 0, chat = 0;
  for (const Member& member : MakeMembers(6, 1)) {
    for (int i = 0; i < 200; ++i) {
      const Utterance u = script.Next(member);
      all += u.text + "\n";
      odd += u.intent == Intent::kOddBet;
      chat += u.intent == Intent::kChat;
      // Plain bets that do not reply to the prompt must, once lowercased, pass the bot's own
      // bet-prefix check.
      if (u.intent == Intent::kBet && !u.reply_to_prompt) {
        std::string lower = u.text;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(telegram::HasBetPrefix(lower)) << u.text;
      }
    }
  }
  // The tokens preceded by " " and "/" check that separators inside texts with several bets also
  // appear.
  for (const char* token :
       {"\n庄", "\n闲", "\n和", "\n庄对", "\n闲对", "\n对子", "\n三宝", "\nz", "\nx",
        "\nh",  "\nzd", "\nxd", "\nd",    "\nsb",   "\nl",    "\nZ",    "\nX", "\nH",
        "\nZD", "\nXD", "\nD",  "\nSB",   "\nL",    " 和",    "/闲对",  "/和"}) {
    EXPECT_NE(all.find(token), std::string::npos) << token;
  }
  EXPECT_GT(odd, 0);
  EXPECT_GT(chat, 0);
}

TEST(WebhookPosterTest, CountsAnythingButA200AsAFailure) {
  ASSERT_TRUE(testing::SharedTestCerts().ok());
  // Only the "闲500" post is answered with 500.
  RecordingWebhook webhook({"闲500"});
  const Member member = MakeMembers(1, 910000001)[0];
  WebhookPoster poster(webhook.Settings(), [](const std::string&) {});
  for (const char* text : {"庄100", "闲500", "和100"}) {
    poster.Enqueue(WebhookPoster::Clock::now(), {member, {text, Intent::kBet}, "open"});
  }
  poster.Finish();
  const PostStats stats = poster.Stats();
  // All three posts count as posted, but the one answered with 500 fails the run.
  EXPECT_EQ(stats.posted, 3);
  EXPECT_EQ(stats.by_status.at(200), 2);
  EXPECT_EQ(stats.by_status.at(500), 1);
  EXPECT_FALSE(stats.AllOk());
}

TEST(WebhookPosterTest, RefusesAServerItsCaDidNotSign) {
  ASSERT_TRUE(testing::SharedTestCerts().ok());
  // A second, unrelated CA in its own temporary directory; the poster trusts only it, so the
  // handshake with the webhook fails.
  const testing::TestCerts other = testing::MakeTestCerts(testing::MakeTempDir("other-ca"));
  ASSERT_TRUE(other.ok()) << other.error;
  RecordingWebhook webhook;
  PosterSettings settings = webhook.Settings();
  settings.ca_file = other.ca_file;
  WebhookPoster poster(settings, [](const std::string&) {});
  const Member member = MakeMembers(1, 910000001)[0];
  poster.Enqueue(WebhookPoster::Clock::now(), {member, {"庄100", Intent::kBet}, "open"});
  poster.Finish();
  const PostStats stats = poster.Stats();
  // The post counts as posted and as a transport failure, and the handler never sees it.
  EXPECT_EQ(stats.posted, 1);
  EXPECT_EQ(stats.transport_failures, 1);
  EXPECT_FALSE(stats.AllOk());
  EXPECT_TRUE(webhook.Captures().empty());
}

}  // namespace
}  // namespace tablebot::sim
