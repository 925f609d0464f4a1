#include "feed/game_lifecycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "core/result_photo_keys.h"
#include "settlement/result_picture.h"
#include "settlement/settlement.h"
#include "store/catalogue.h"
#include "store/database.h"
#include "telegram/encoding.h"
#include "telegram/http_transport.h"
#include "telegram/outbound_queue.h"
#include "telegram/webhook_intake.h"
#include "tests/support/bot_api_standin.h"
#include "tests/support/outbound_settings.h"
#include "tests/support/test_database.h"
#include "tests/support/test_env.h"

namespace tablebot::feed {
namespace {

using testing::BotApiStandin;
using testing::QueryRows;
using testing::QueryValue;
using testing::SqlLiteral;

// Time that moves only when the test (or a one-second step of the video wait) moves it.
class TestClock final : public LifecycleClock {
 public:
  explicit TestClock(int64_t now) : now_ms_(now * 1000) {}

  int64_t Now() override {
    std::lock_guard lock(mutex_);
    return now_ms_ / 1000;
  }
  bool SleepFor(std::chrono::milliseconds duration, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    Advance(duration);  // the time passes at once
    return true;
  }
  bool SleepUntil(int64_t unix_seconds, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    return wake_.wait(lock, stop, [&] { return now_ms_ >= unix_seconds * 1000; });
  }
  void Advance(std::chrono::milliseconds duration) {
    {
      std::lock_guard lock(mutex_);
      now_ms_ += duration.count();
    }
    wake_.notify_all();
  }
  void SetTo(int64_t unix_seconds) {
    {
      std::lock_guard lock(mutex_);
      now_ms_ = unix_seconds * 1000;
    }
    wake_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  int64_t now_ms_;
};

std::string LocalTime(int64_t unix_seconds) {
  std::time_t t = unix_seconds;
  std::tm tm{};
  localtime_r(&t, &tm);
  std::ostringstream out;
  out << std::put_time(&tm, "%Y-%m-%d %H:%M:%S");
  return out.str();
}

constexpr int64_t kStart = 1718000000;  // the test clock's start
constexpr int32_t kReloadedLimit = 7777;

class GameLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::FreshDatabase("lifecycle");
    ASSERT_GT(database_.ConnectPool(db_), 0);

    BotApiStandin::Options options;
    options.tls = false;
    standin_ = std::make_unique<BotApiStandin>(options);
    ASSERT_TRUE(standin_->Start());
    settings_.telegram.token = standin_->Token();
    settings_.telegram.group_chat_id = "-1001234567890";
    settings_.telegram.api_base_url = standin_->BaseUrl();
    settings_.behaviour.picture_dir = testing::MakeTempDir("lifecycle-pictures");
    settings_.behaviour.title_image = testing::SourceDir() + "/images/title.png";
    settings_.behaviour.send_attempts = 3;
    settings_.behaviour.retry_pause_ms = 1;
    settings_.behaviour.video_wait_seconds = 5;
    // Off but where a test turns it on: the other tests count the result table's uploads.
    settings_.behaviour.road_picture = 0;
    settings_.media.opening_video_id = "video-open";
    settings_.media.last_call_video_id = "video-last-call";
    settings_.media.closing_video_id = "video-close";
    for (const core::PhotoKey& key : core::PhotoKeys()) {
      settings_.media.result_photo_ids[key.pattern] = std::string("id-") + key.key;
    }
    // The default is also what start-up leaves: the first betting open does not wait.
    state_.skip_video_wait = true;
    SetClosed(true);
    state_.config.Update([](base::TableConfig& c) {
      c.reply_keyboard = telegram::UrlEncodeText(R"({"keyboard":[[{"text":"庄100"}]]})");
      c.inline_keyboard = telegram::UrlEncodeText(R"({"inline_keyboard":[]})");
    });

    transport_ = std::make_unique<telegram::CurlTransport>(settings_.telegram);
    bot_ = std::make_unique<telegram::BotApi>(settings_.telegram, *transport_);
    outbound_ =
        std::make_unique<telegram::OutboundQueue>(*bot_, testing::UnlimitedOutbound(), 1, log_);
    outbound_->Start();
    settlement_ = std::make_unique<settlement::Settlement>(catalogue_, settings_, log_, *outbound_);
    lifecycle_ = std::make_unique<GameLifecycle>(
        state_, texts_, settings_, log_, *outbound_, catalogue_, *settlement_,
        [this] {
          ++side_limit_reloads_;
          return kReloadedLimit;
        },
        [this](bool enabled) { feed_command_enabled_ = enabled ? 1 : 0; },
        settlement::PictureDirectory(settings_.behaviour), clock_);
  }

  // A lifecycle made again, after a change of the settings it reads at construction.
  void RestartLifecycle() {
    lifecycle_->Shutdown();
    lifecycle_ = std::make_unique<GameLifecycle>(
        state_, texts_, settings_, log_, *outbound_, catalogue_, *settlement_, [] { return 0; },
        [](bool) {}, settlement::PictureDirectory(settings_.behaviour), clock_);
  }

  void TearDown() override {
    if (lifecycle_) lifecycle_->Shutdown();
    if (outbound_) outbound_->Shutdown();
  }
  // Waits until what was queued reached the stand-in, and the answers it gave (the
  // prompt's) were applied to the window.
  void Sent() {
    ASSERT_TRUE(lifecycle_->WaitIdle(std::chrono::seconds(20)));
    ASSERT_TRUE(outbound_->WaitIdle(std::chrono::seconds(20)));
    ASSERT_TRUE(lifecycle_->WaitIdle(std::chrono::seconds(20)));
  }
  void ClearSent() {
    Sent();
    standin_->Clear();
  }

  core::BettingWindow Window() const { return *state_.window.Get(); }
  void SetClosed(bool closed) {
    state_.window.Update([closed](core::BettingWindow& w) { w.closed = closed; });
  }

  void Feed(const std::string& json) {
    lifecycle_->HandleFeedMessage(DecodeFeedMessage(json));
    Sent();
  }

  void OpenBetting(const std::string& game, int64_t stop_time_ms) {
    Feed(R"({"action":"Betting","data":{"hId":1,"tId":7,"state":1,"rId":")" + game +
         R"(","stopTime":)" + std::to_string(stop_time_ms) + "}}");
  }
  void Road(const std::string& game, const std::string& p3, const std::string& b3) {
    Feed(R"({"action":"Road","data":{"tId":7,"state":3,"hId":1,"trends":{"rId":")" + game +
         R"(","cards":{"P1":"S2","B1":"H3","P2":"C4","B2":"D3","P3":")" + p3 + R"(","B3":")" + b3 +
         R"("}}}})");
  }
  void Result(const std::string& game, const std::string& codes) {
    Feed(R"({"action":"Result","data":{"rId":")" + game + R"(","tId":7,"result":")" + codes +
         R"("}})");
  }

  void Bet(const std::string& game, const std::string& userid, const std::string& side, int stake,
           const std::string& odds) {
    ASSERT_TRUE(testing::ExecSql(
        db_, "insert into play (userid,name,ju,fangwei,jine,time,peilv,zhuangtai) values (" +
                 SqlLiteral(userid) + "," + SqlLiteral("member " + userid) + "," +
                 SqlLiteral(game) + "," + SqlLiteral(side) + "," + std::to_string(stake) +
                 ",now()," + odds + ",'0')"));
  }
  std::string Balance(const std::string& userid) {
    return QueryValue(db_, "select yue from user where userid=" + SqlLiteral(userid));
  }
  // The photo ids sent by file id (GET sendPhoto), in order.
  std::vector<std::string> PhotosById() {
    Sent();
    std::vector<std::string> out;
    for (const auto& r : standin_->RequestsFor("sendPhoto")) {
      if (r.method == "GET") out.push_back(r.Param("photo"));
    }
    return out;
  }
  size_t PictureUploads() {
    Sent();
    size_t n = 0;
    for (const auto& r : standin_->RequestsFor("sendPhoto")) n += r.method == "POST" ? 1 : 0;
    return n;
  }
  std::vector<std::string> Videos() {
    Sent();
    std::vector<std::string> out;
    for (const auto& r : standin_->RequestsFor("sendvideo")) out.push_back(r.Param("video"));
    return out;
  }
  std::vector<std::string> Texts() {
    Sent();
    std::vector<std::string> out;
    for (const auto& r : standin_->RequestsFor("sendMessage")) out.push_back(r.Param("text"));
    return out;
  }

  base::DatabaseSettings db_;
  base::OperatorLog log_;
  base::RuntimeState state_;
  const base::MessageTexts texts_ = base::PrepareMessageTexts();
  std::atomic<int> side_limit_reloads_{0};
  base::Settings settings_;
  store::Database database_{log_};
  store::Catalogue catalogue_{database_};
  std::unique_ptr<BotApiStandin> standin_;
  std::unique_ptr<telegram::CurlTransport> transport_;
  std::unique_ptr<telegram::BotApi> bot_;
  std::unique_ptr<telegram::OutboundQueue> outbound_;
  std::unique_ptr<settlement::Settlement> settlement_;
  TestClock clock_{kStart};
  std::atomic<int> feed_command_enabled_{-1};
  std::unique_ptr<GameLifecycle> lifecycle_;
};

TEST_F(GameLifecycleTest, OneWholeGame) {
  // A picture left over from the newest recorded game.
  ASSERT_TRUE(testing::ExecSql(db_, "insert into game (ju) values ('GB1000')"));
  const std::string leftover = settlement::PictureDirectory(settings_.behaviour) + "GB1000.png";
  std::ofstream(leftover) << "png";

  Feed(R"({"action":"Login","msg":"登录成功","status":200,"data":[]})");
  EXPECT_EQ(feed_command_enabled_.load(), 0);
  EXPECT_EQ(Window().closed, true);

  // Betting opens; the stop time's 999 ms are cut off.
  const int64_t deadline = kStart + 45;
  standin_->PushAnswer("sendMessage",
                       BotApiStandin::OkJson(R"({"message_id":4321,"chat":{"id":1}})"));
  OpenBetting("GB1001", deadline * 1000 + 999);

  EXPECT_EQ(Window().game, "GB1001");
  EXPECT_EQ(Window().closed, false);
  EXPECT_EQ(side_limit_reloads_.load(), 1) << "the side limit is reset when betting opens";
  EXPECT_EQ(Window().announcement_message_id, 4321);
  EXPECT_EQ(Window().deadline, deadline);
  EXPECT_EQ(Window().opened_at, kStart);
  EXPECT_EQ(state_.video_ready.load(), false);
  EXPECT_EQ(state_.skip_video_wait.load(), false);
  EXPECT_TRUE(log_.Contains("本局等待:0秒"));
  EXPECT_EQ(telegram::UrlEncodeText("<strong>✅【投注成功】✅\r\n</strong><strong>第GB1001局</"
                                    "strong>\r\n下注内容 \r\n------------ "),
            base::ConfirmationHeader("GB1001"));

  const auto messages = standin_->RequestsFor("sendMessage");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].query,
            "chat_id=-1001234567890&reply_markup=" + state_.config.Get()->reply_keyboard +
                "&text=" + telegram::UrlEncodeText("请投注"));
  EXPECT_EQ(
      messages[1].Param("text"),
      "🔥🔥🔥🔥开始下注🔥🔥🔥🔥\r\n期号:GB1001局\r\n封盘时间:" + LocalTime(deadline) +
          "\r\n请各位老板规范投注格式 下注格式：下注内容+下注金额，中间不要加空格或其他符号 [例如] "
          "庄100 闲100 和100 庄对100 闲对100 🔺多段投注请用空格或/隔开 "
          "㊗️各位好运长虹，天路连连");
  EXPECT_EQ(messages[1].Param("reply_markup"), R"({"inline_keyboard":[]})");
  EXPECT_EQ(messages[1].Param("disable_notification"), "true");
  EXPECT_FALSE(log_.Contains(R"("message_id":4321)"))
      << "a successful answer is Telegram data, logged only with show-telegram on";
  EXPECT_EQ(Videos(), std::vector<std::string>{"video-open"});

  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(log_.Contains("已经找到图片文件"));
  EXPECT_TRUE(log_.Contains("下注图片删除成功"));

  // The countdown: the last call 20 s before the deadline, then the closing video.
  clock_.SetTo(deadline - 20);
  ASSERT_TRUE(standin_->WaitForRequests("sendvideo", 2));
  clock_.SetTo(deadline);
  ASSERT_TRUE(standin_->WaitForRequests("sendvideo", 3));
  EXPECT_EQ(Videos(), (std::vector<std::string>{"video-open", "video-last-call", "video-close"}));

  // Bets booked while betting was open.
  ASSERT_TRUE(testing::SeedMember(db_, "u1", "0"));
  ASSERT_TRUE(testing::SeedMember(db_, "u2", "0"));
  ASSERT_TRUE(testing::SeedMember(db_, "u3", "0"));
  Bet("GB1001", "u1", "庄", 150, "0.95");
  Bet("GB1001", "u2", "庄对", 100, "11");
  Bet("GB1001", "u3", "闲", 100, "1");

  Feed(R"({"action":"State","data":{"rId":"GB1001","state":2}})");
  EXPECT_EQ(Window().closed, true);

  Road("GB1001", "", "");
  EXPECT_EQ(QueryRows(db_, "select z1,z2,z3,x1,x2,x3 from game where ju='GB1001'"),
            (std::vector<std::vector<std::string>>{{"H3", "D3", "", "S2", "C4", ""}}));

  Result("GB1001", "1,4");
  EXPECT_EQ(Balance("u1"), "292.00");
  EXPECT_EQ(Balance("u2"), "1200.00");
  EXPECT_EQ(Balance("u3"), "0.00");
  EXPECT_EQ(
      QueryRows(db_,
                "select fangwei1,fangwei2,fangwei3,fangwei4,fangwei5 from game where ju='GB1001'"),
      (std::vector<std::vector<std::string>>{{"庄", "", "庄对", "", ""}}));
  EXPECT_TRUE(log_.Contains("; result \"庄 庄对\""));  // on the settlement's line
  EXPECT_EQ(PhotosById(), std::vector<std::string>{"id-photo_banker_banker_pair"});
  EXPECT_EQ(PictureUploads(), 1u);
  EXPECT_EQ(QueryValue(db_, "select count(*) from play where ju='GB1001' and zhuangtai='1'"), "3");
  EXPECT_EQ(Window().game, "");

  // The same Result again, and again after the game was reopened: paid once.
  Result("GB1001", "1,4");
  state_.skip_video_wait = true;
  OpenBetting("GB1001", deadline * 1000);
  Result("GB1001", "1,4");
  EXPECT_EQ(Balance("u1"), "292.00");
  EXPECT_EQ(Balance("u2"), "1200.00");
}

// The close of betting in the group's zone, whatever the machine's: 2024-06-10 06:14:20 UTC is
// 14:14:20 in Shanghai.
TEST_F(GameLifecycleTest, TheClosingTimeIsShownOnTheGroupsClock) {
  settings_.behaviour.time_zone = "Asia/Shanghai";
  RestartLifecycle();
  OpenBetting("GZ1", (kStart + 60) * 1000 + 999);
  const std::vector<std::string> texts = Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[1].find("封盘时间:2024-06-10 14:14:20\r\n"), std::string::npos) << texts[1];
}

// The roads follow each result as a picture, from the shoe the game was dealt from; a shuffle
// starts the next shoe; the setting turns the automatic picture off.
TEST_F(GameLifecycleTest, RoadPicturesFollowResultsAndAShuffleStartsAShoe) {
  settings_.behaviour.road_picture = 1;
  OpenBetting("GR1", (kStart + 60) * 1000);
  Result("GR1", "1");
  EXPECT_EQ(PictureUploads(), 1u) << "no bets: no table, the roads alone";
  Feed(R"({"action":"ChangeShoe","data":{"tId":7,"state":4,"hId":1}})");
  OpenBetting("GR2", (kStart + 120) * 1000);
  Result("GR2", "2");
  EXPECT_EQ(PictureUploads(), 2u);
  EXPECT_EQ(QueryValue(db_, "select group_concat(shoe order by id) from game"), "1,2");
  EXPECT_TRUE(log_.Contains("feed: shuffle; shoe 2 is dealt next"));
  // No file is left behind once Telegram took the picture.
  EXPECT_TRUE(std::filesystem::is_empty(settings_.behaviour.picture_dir));

  settings_.behaviour.road_picture = 0;
  OpenBetting("GR3", (kStart + 180) * 1000);
  Result("GR3", "3");
  EXPECT_EQ(PictureUploads(), 2u);
}

// The result table and the roads are drawn on the outbound queue's thread: with the table's
// drawing held back, the next game's opening is carried out before the table is drawn, and
// the group still gets the result photo, the table, the roads, and only then the opening.
TEST_F(GameLifecycleTest, TheNextOpeningNeverWaitsForThePictures) {
  settings_.behaviour.road_picture = 1;
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false, drawn = false;  // guarded by mutex
  settlement_->SetPageDrawer([&](const std::vector<settlement::TableRow>& rows,
                                 const std::string& title, base::OperatorLog* log,
                                 const settlement::WinningColumns& winning) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return released; });
    drawn = true;
    return settlement::DrawResultPages(rows, title, log, winning);
  });
  ASSERT_TRUE(testing::SeedMember(db_, "u1", "0"));
  OpenBetting("GN1", (kStart + 60) * 1000);
  Bet("GN1", "u1", "庄", 100, "0.95");
  ClearSent();

  // Not through Feed(), which waits for the queue too.
  lifecycle_->HandleFeedMessage(
      DecodeFeedMessage(R"({"action":"Result","data":{"rId":"GN1","tId":7,"result":"1"}})"));
  state_.skip_video_wait = true;
  lifecycle_->HandleFeedMessage(DecodeFeedMessage(
      R"({"action":"Betting","data":{"hId":1,"tId":7,"state":1,"rId":"GN2","stopTime":)" +
      std::to_string((kStart + 120) * 1000) + "}}"));
  {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(drawn) << "the opening waited for the table's drawing";
    released = true;
  }
  changed.notify_all();
  EXPECT_EQ(Window().game, "GN2");
  EXPECT_FALSE(Window().closed);
  EXPECT_EQ(Balance("u1"), "195.00");

  // What reached the group, in order: GET sendPhoto is the result photo, a POST an upload.
  std::vector<std::string> sent;
  Sent();
  for (const auto& r : standin_->Requests()) {
    if (r.api_method == "sendPhoto") {
      sent.push_back(r.method == "GET" ? "photo " + r.Param("photo")
                                       : "upload " + r.Param("caption"));
    } else {
      sent.push_back(r.api_method);
    }
  }
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(
      std::vector<std::string>(sent.begin(), sent.begin() + 3),
      (std::vector<std::string>{"photo id-photo_banker", "upload 第GN1局 结果：庄", "upload "}));
  // Then the next game's opening: its prompt, announcement and video.
  std::vector<std::string> opening(sent.begin() + 3, sent.end());
  std::sort(opening.begin(), opening.end());
  EXPECT_EQ(opening, (std::vector<std::string>{"sendMessage", "sendMessage", "sendvideo"}));
  EXPECT_TRUE(std::filesystem::is_empty(settings_.behaviour.picture_dir));
}

TEST_F(GameLifecycleTest, ResultCodes) {
  struct Case {
    const char* name;
    const char* codes;
    const char* p3;
    const char* b3;
    const char* bets;       // side:stake:odds for member "w"
    const char* balance;    // w's balance afterwards (from 0)
    const char* photo;      // "" when none is sent
    const char* main_side;  // game.fangwei1
  };
  const Case cases[] = {
      {"a tie pays ties only", "3", "", "", "庄:100:0.95,闲:100:1,和:100:8", "900.00",
       "id-photo_tie", ""},
      {"codes out of order", "4,1", "", "", "庄:100:0.95,庄对:100:11", "1395.00", "", "庄"},
      {"lucky 6 on two cards", "1,6", "", "", "l:100:12", "1300.00", "id-photo_lucky6_two_cards",
       "庄"},
      {"lucky 6, only the player drew", "1,6", "S5", "", "l:100:12", "1300.00",
       "id-photo_lucky6_two_cards", "庄"},
      {"lucky 6 on three cards", "1,6", "", "S6", "l:100:12", "2100.00",
       "id-photo_lucky6_three_cards", "庄"},
      {"unknown codes are skipped", "1,9,", "", "", "庄:100:0.95", "195.00", "id-photo_banker",
       "庄"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string game = "R" + std::to_string(++n);
    const std::string member = "w" + std::to_string(n);
    ASSERT_TRUE(testing::SeedMember(db_, member, "0"));
    ClearSent();
    state_.skip_video_wait = true;
    OpenBetting(game, (kStart + 30) * 1000);
    std::stringstream bets(c.bets);
    for (std::string item; std::getline(bets, item, ',');) {
      const size_t a = item.find(':'), b = item.rfind(':');
      Bet(game, member, item.substr(0, a), std::stoi(item.substr(a + 1, b - a - 1)),
          item.substr(b + 1));
    }
    Road(game, c.p3, c.b3);
    Result(game, c.codes);

    EXPECT_EQ(Balance(member), c.balance);
    EXPECT_EQ(PhotosById(), std::string(c.photo).empty() ? std::vector<std::string>{}
                                                         : std::vector<std::string>{c.photo});
    if (std::string(c.photo).empty()) {
      EXPECT_TRUE(log_.Contains(std::string("没有对应的开奖图片:") + "庄对 庄 "));
    }
    EXPECT_EQ(QueryValue(db_, "select fangwei1 from game where ju=" + SqlLiteral(game)),
              c.main_side);
    EXPECT_EQ(PictureUploads(), 1u) << "the table follows with or without a photo";
    EXPECT_EQ(Window().game, "");
  }
}

// Values from the feed are checked before use: a Result whose codes cannot all be true
// pays nothing, and a game number that is not plain never opens betting.
TEST_F(GameLifecycleTest, ContradictoryResultsPayNothingAndOddGameNumbersOpenNothing) {
  const char* contradictions[] = {"1,2", "2,1", "1,3", "2,3,4", "1,2,3,4,5,6", "2,6", "3,6", "6"};
  int n = 0;
  for (const char* codes : contradictions) {
    SCOPED_TRACE(codes);
    const std::string game = "C" + std::to_string(++n);
    const std::string member = "c" + std::to_string(n);
    ASSERT_TRUE(testing::SeedMember(db_, member, "0"));
    ClearSent();
    state_.skip_video_wait = true;
    OpenBetting(game, (kStart + 30) * 1000);
    for (const char* side : {"庄", "闲", "和", "庄对", "闲对", "l"})
      Bet(game, member, side, 100, "1");
    Result(game, codes);
    EXPECT_EQ(Balance(member), "0.00");
    EXPECT_EQ(QueryValue(db_, "select count(*) from play where ju=" + SqlLiteral(game) +
                                  " and peifu is not null"),
              "0");
    EXPECT_TRUE(PhotosById().empty());
    EXPECT_EQ(PictureUploads(), 0u);
    EXPECT_TRUE(log_.Contains("result of game " + game + " refused (" + codes + ")"));
  }

  const std::string hostile[] = {std::string(65, '7'), "<b>G1</b>&", "G 1", "../G1", ".G1", ""};
  for (const std::string& game : hostile) {
    SCOPED_TRACE(game);
    ClearSent();
    state_.skip_video_wait = true;
    Feed(R"({"action":"Betting","data":{"state":1,"rId":")" + game + R"(","stopTime":1}})");
    EXPECT_EQ(Window().game, "") << "no game opened";
    EXPECT_TRUE(Texts().empty()) << "no prompt, no announcement";
  }
  EXPECT_TRUE(log_.Contains("feed: betting for game \"<b>G1</b>&\" refused"));
}

// A dealer's name is shown as text, never as markup.
TEST_F(GameLifecycleTest, DealerChangeShowsFeedValuesAsText) {
  Feed(
      R"({"action":"DealerChange","data":{"dName":"<b>Eve</b>","phone":"1&2","dealerId":1,"state":1}})");
  const auto texts = Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("荷官更换:&lt;b&gt;Eve&lt;/b&gt;"), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find("荷官电话:1&amp;2"), std::string::npos) << texts[0];
}

TEST_F(GameLifecycleTest, ResultPhotoRetriesAreBounded) {
  // A 429 is waited out, then the photo goes.
  ASSERT_TRUE(testing::SeedMember(db_, "u1", "0"));
  OpenBetting("P1", (kStart + 30) * 1000);
  Bet("P1", "u1", "庄", 100, "0.95");
  standin_->PushAnswer("sendPhoto", BotApiStandin::TooManyRequestsJson(1));
  Result("P1", "1");
  EXPECT_EQ(PhotosById(), (std::vector<std::string>{"id-photo_banker", "id-photo_banker"}));
  EXPECT_EQ(Window().game, "");

  // A photo that keeps failing on Telegram's side is given up after the bound; one that
  // Telegram refuses outright is not tried again. The game ends either way.
  struct Case {
    std::string game;
    int status;
    size_t tries;
  };
  for (const Case& c : {Case{"P2", 500, 3}, Case{"P3", 400, 1}}) {
    SCOPED_TRACE(c.game);
    ClearSent();
    standin_->SetResponder(
        [status =
             c.status](const testing::RecordedRequest& r) -> std::optional<testing::StandinAnswer> {
          if (r.method == "GET" && r.api_method == "sendPhoto") {
            return testing::StandinAnswer{status, BotApiStandin::ErrorJson(status, "refused")};
          }
          return std::nullopt;
        });
    state_.skip_video_wait = true;
    OpenBetting(c.game, (kStart + 30) * 1000);
    Bet(c.game, "u1", "庄", 100, "0.95");
    Result(c.game, "1");
    EXPECT_EQ(PhotosById().size(), c.tries);
    EXPECT_TRUE(log_.Contains("outbound: gave up the result photo of game " + c.game +
                              ": not accepted after " + std::to_string(c.tries) + " attempts"));
    EXPECT_EQ(Window().game, "");
  }
  EXPECT_EQ(Balance("u1"), "585.00");
  EXPECT_EQ(PictureUploads(), 1u);
  EXPECT_EQ(Window().game, "");
}

// A Result the database cannot take is kept and settled once it can, exactly once.
TEST_F(GameLifecycleTest, AResultTheDatabaseCannotTakeIsSettledWhenItCan) {
  ASSERT_TRUE(testing::SeedMember(db_, "u1", "0"));
  OpenBetting("F1", (kStart + 30) * 1000);
  Bet("F1", "u1", "庄", 100, "0.95");
  ASSERT_TRUE(testing::ExecSql(db_, "rename table game to game_away"));
  Result("F1", "1");
  EXPECT_EQ(Balance("u1"), "0.00") << "nothing is paid before the result is recorded";
  EXPECT_TRUE(log_.Contains("the result of game F1 (1) could not be recorded"));
  EXPECT_TRUE(PhotosById().empty());
  EXPECT_EQ(PictureUploads(), 0u);
  EXPECT_EQ(Window().game, "");

  settlement_->ResumeSettlements();  // still unreachable: kept
  EXPECT_EQ(Balance("u1"), "0.00");
  ASSERT_TRUE(testing::ExecSql(db_, "rename table game_away to game"));
  settlement_->ResumeSettlements();
  EXPECT_EQ(Balance("u1"), "195.00");
  EXPECT_EQ(QueryValue(db_, "select state from game where ju='F1'"), "settled");
  settlement_->ResumeSettlements();
  EXPECT_EQ(Balance("u1"), "195.00") << "paid once";
}

TEST_F(GameLifecycleTest, AnnouncementsAndBettingState) {
  SetClosed(false);
  Feed(R"({"action":"State","data":{"state":5}})");
  EXPECT_EQ(Window().closed, false);
  Feed(R"({"action":"ChangeShoe","data":{"state":3}})");
  EXPECT_EQ(Window().closed, false);
  EXPECT_TRUE(Texts().empty());
  Feed(R"({"action":"State","data":{"state":3}})");
  EXPECT_EQ(Window().closed, true);
  Feed(R"({"action":"State","data":{"state":1}})");
  EXPECT_EQ(Window().closed, false);

  Feed(R"({"action":"ChangeShoe","data":{"state":4}})");
  EXPECT_EQ(Window().closed, true);
  SetClosed(false);
  // A name holding "id" keeps it: the fields are filled by name, once.
  Feed(
      R"({"action":"DealerChange","data":{"dName":"David & Co","phone":"+63 555","dealerId":42,"state":6}})");
  EXPECT_EQ(Window().closed, true);
  EXPECT_EQ(
      Texts(),
      (std::vector<std::string>{
          "<strong>📢【洗牌中......】📢\r\n\r\n当前游戏洗牌中.......\r\n\r\n请耐心等待......."
          "\r\n</strong>",
          "<strong>📢【更换荷官】📢\r\n\r\n荷官更换:David &amp; Co\r\n\r\n荷官电话:+63 555\r\n\r\n"
          "荷官编号:42\r\n\r\n游戏状态:\r\n</strong>",
      }));
  for (const auto& r : standin_->RequestsFor("sendMessage")) {
    EXPECT_EQ(r.Param("disable_web_page_preview"), "true");
    EXPECT_FALSE(r.HasParam("Co")) << "a value from the feed never becomes a parameter";
  }

  Feed(R"({"action":"Login","msg":"token invalid","data":[]})");
  EXPECT_EQ(feed_command_enabled_.load(), 1);
}

// The table reopens betting on the game it just closed: the window and the row reopen
// together, so a bet that passes the intake is booked. Once its cards are dealt, neither does.
TEST_F(GameLifecycleTest, BettingReopenedBeforeTheDealReopensTheGame) {
  OpenBetting("R1", (kStart + 30) * 1000);
  auto row = [&] { return QueryValue(db_, "select state from game where ju='R1'"); };
  const std::string open = row();
  Feed(R"({"action":"State","data":{"state":2}})");
  const std::string closed = row();
  EXPECT_NE(closed, open);
  Feed(R"({"action":"State","data":{"state":1}})");
  EXPECT_EQ(Window().closed, false);
  EXPECT_EQ(row(), open);

  Feed(R"({"action":"State","data":{"state":2}})");
  Road("R1", "", "");
  Feed(R"({"action":"State","data":{"state":1}})");
  EXPECT_EQ(Window().closed, true);
  EXPECT_EQ(row(), closed);
  EXPECT_TRUE(log_.Contains("betting on game R1 stays closed: its cards are being dealt"));
}

TEST_F(GameLifecycleTest, VideoWaitAndMessagesForOtherGames) {
  // Not the first game after start-up: the wait is for the live-video signal, bounded.
  state_.skip_video_wait = false;
  Feed(R"({"action":"Betting","data":{"rId":"V1","state":2,"stopTime":1}})");
  EXPECT_TRUE(log_.Contains("直播信号等待超过5秒,不再等待"));
  EXPECT_TRUE(log_.Contains("本局等待:5秒"));
  EXPECT_EQ(Window().game, "") << "state 2 opens nothing";
  EXPECT_EQ(standin_->Count(), 0u);

  state_.video_ready = true;
  OpenBetting("V2", (kStart + 30) * 1000);
  EXPECT_TRUE(log_.Contains("本局等待:0秒"));
  EXPECT_EQ(Window().game, "V2");
  EXPECT_EQ(state_.video_ready.load(), false);

  Road("V1", "", "");
  EXPECT_EQ(QueryValue(db_, "select group_concat(ju) from game"), "V2");
  Result("V1", "1");
  EXPECT_EQ(Window().game, "V2") << "a Result for another game leaves the current one";
  EXPECT_TRUE(log_.Contains("Result for game V1 ignored: the game is unknown"));
  EXPECT_TRUE(PhotosById().empty());
}

// A Bot API that takes requests and does not answer: the feed goes on regardless, and
// what waited reaches the group, in order, once it answers again.
TEST_F(GameLifecycleTest, ASilentBotApiNeverHoldsUpTheFeed) {
  ASSERT_TRUE(testing::SeedMember(db_, "u1", "0"));
  OpenBetting("K1", (kStart + 30) * 1000);
  Bet("K1", "u1", "庄", 100, "0.95");
  const int32_t first_prompt = Window().announcement_message_id;

  std::mutex mutex;
  std::condition_variable answer;
  bool answering = false;
  standin_->SetResponder(
      [&](const testing::RecordedRequest&) -> std::optional<testing::StandinAnswer> {
        std::unique_lock lock(mutex);
        answer.wait(lock, [&] { return answering; });
        return std::nullopt;
      });
  // Handled while the result photo's request hangs: settled, and the next game opened.
  lifecycle_->HandleFeedMessage(
      DecodeFeedMessage(R"({"action":"Result","data":{"rId":"K1","tId":7,"result":"1"}})"));
  state_.skip_video_wait = true;
  lifecycle_->HandleFeedMessage(DecodeFeedMessage(
      R"({"action":"Betting","data":{"hId":1,"tId":7,"state":1,"rId":"K2","stopTime":)" +
      std::to_string((kStart + 60) * 1000) + "}}"));
  EXPECT_EQ(Balance("u1"), "195.00");
  EXPECT_EQ(Window().game, "K2");
  EXPECT_EQ(Window().closed, false);
  EXPECT_GT(outbound_->Pending(), 0u);
  {
    std::lock_guard lock(mutex);
    answering = true;
  }
  answer.notify_all();
  EXPECT_EQ(PhotosById(), std::vector<std::string>{"id-photo_banker"});
  EXPECT_EQ(PictureUploads(), 1u);
  EXPECT_EQ(Videos(), (std::vector<std::string>{"video-open", "video-open"}));
  EXPECT_NE(Window().announcement_message_id, first_prompt) << "K2's prompt id arrived";
  standin_->SetResponder(nullptr);  // it refers to this test's locals
}

TEST_F(GameLifecycleTest, ADeadlineAlreadyPassedSendsBothVideosInOrder) {
  lifecycle_->RunCountdown(kStart - 100);
  EXPECT_EQ(Videos(), (std::vector<std::string>{"video-last-call", "video-close"}));
}

// Telegram refuses a sendVideo without a video: an empty id sends nothing, and says why
// once, not every game.
TEST_F(GameLifecycleTest, AnEmptyVideoIdIsNotSentAndSaidOnce) {
  settings_.media.last_call_video_id.clear();
  lifecycle_->RunCountdown(kStart - 100);
  lifecycle_->RunCountdown(kStart - 100);
  EXPECT_EQ(Videos(), (std::vector<std::string>{"video-close", "video-close"}));
  size_t said = 0;
  for (const std::string& line : log_.Lines()) {
    said += line ==
            "media.last_call_video_id is empty: that video is not sent (tablebot "
            "--upload-media gives its id)";
  }
  EXPECT_EQ(said, 1u);
}

// The real clock's sleeps end at once on a stop request (Shutdown relies on it) and do
// not wait for a moment already past.
TEST(SystemLifecycleClock, SleepsEndOnStopAndPastMomentsDoNotWait) {
  LifecycleClock& clock = SystemLifecycleClock();
  EXPECT_TRUE(clock.SleepUntil(clock.Now() - 5, {}));
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  EXPECT_FALSE(clock.SleepFor(std::chrono::hours(1), stop.get_token()));
  EXPECT_FALSE(clock.SleepUntil(clock.Now() + 3600, stop.get_token()));
}

// The prompt's answer opens the window on Telegram's clock (its date), and an answer that
// comes after a later betting open leaves that later window alone.
TEST_F(GameLifecycleTest, ThePromptsAnswerDatesOnlyTheWindowItOpened) {
  std::mutex mutex;
  std::condition_variable_any changed;
  int released = 0;  // prompt answers let through
  int prompts = 0;
  standin_->SetResponder(
      [&](const testing::RecordedRequest& r) -> std::optional<testing::StandinAnswer> {
        if (r.api_method != "sendMessage" || r.Param("text") != "请投注") return std::nullopt;
        std::unique_lock lock(mutex);
        const int n = ++prompts;
        changed.notify_all();
        changed.wait(lock, [&] { return released >= n; });
        return testing::StandinAnswer{
            .body =
                BotApiStandin::OkJson("{\"message_id\":" + std::to_string(500 + n) +
                                      ",\"date\":" + std::to_string(1800000000 + 100 * n) + "}")};
      });
  // The stand-in records a request only once answered: count the prompts held instead.
  auto prompts_held = [&](int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return prompts >= n; });
  };
  auto release = [&](int n) {
    std::lock_guard lock(mutex);
    released = n;
    changed.notify_all();
  };
  struct Release {
    std::function<void()> run;
    ~Release() { run(); }
  } release_all{[&] { release(1000); }};

  auto open = [&](const std::string& game) {
    state_.video_ready = true;
    lifecycle_->HandleFeedMessage(
        DecodeFeedMessage(R"({"action":"Betting","data":{"state":1,"rId":")" + game +
                          R"(","stopTime":)" + std::to_string((kStart + 60) * 1000) + "}}"));
  };
  open("GP1");
  ASSERT_TRUE(prompts_held(1));  // the first prompt is held at the stand-in
  const uint64_t first = Window().opening;
  open("GP2");
  EXPECT_EQ(Window().opening, first + 1);

  release(1);                    // the first prompt's answer arrives after the second game opened
  ASSERT_TRUE(prompts_held(2));  // sent in order: the first answer's callback has run
  ASSERT_TRUE(lifecycle_->WaitIdle(std::chrono::seconds(20)));  // and its answer was applied
  EXPECT_EQ(Window().game, "GP2");
  EXPECT_EQ(Window().prompt_date, 0);
  EXPECT_EQ(Window().announcement_message_id, 0);
  EXPECT_EQ(Window().telegram_clock_lead, 0);

  release(2);
  Sent();
  EXPECT_EQ(Window().game, "GP2");
  EXPECT_EQ(Window().prompt_date, 1800000200);
  EXPECT_EQ(Window().announcement_message_id, 502);
  EXPECT_EQ(Window().telegram_clock_lead, 1800000200 - kStart);
}

// Counts what the webhook passes on, and what it keeps out of the window.
class CountingBets final : public telegram::BetSink {
 public:
  void HandleBetMessage(const telegram::IncomingBet&) override { ++handled; }
  void HandleRelayedBet(const telegram::IncomingBet&) override { ++handled; }
  void HandleReplyBet(const telegram::IncomingBet&) override { ++handled; }
  void RefuseOutsideWindow(const telegram::IncomingBet&, core::WindowPlace place, bool) override {
    ++not_taken[static_cast<size_t>(place)];
  }
  std::atomic<int> handled{0};
  std::array<std::atomic<int>, 4> not_taken{};
};

// With our clock minutes off, every bet Telegram dates between the prompt and the table's
// deadline is taken, and a backlog from before the prompt is not. Prints the figures, with
// those of the rule this replaced (dated strictly after our clock's opening time).
TEST_F(GameLifecycleTest, BetsTypedInTheWindowAreTakenWhateverOurClockSays) {
  constexpr int kInWindow = 23;
  constexpr int kBacklog = 5;
  base::Settings settings;
  settings.telegram.group_chat_id = "-1001234567890";
  settings.webhook.secret_token = "lifecycle-secret";
  state_.switches.handoff.store(false);
  CountingBets bets;
  telegram::HandoffQueue handoff(
      [&bets](const telegram::IncomingBet& b) { bets.HandleRelayedBet(b); });
  telegram::WebhookIntake intake(settings, state_, log_, bets, handoff);
  auto post = [&](int32_t message_id, int64_t date, const std::string& text) {
    platform::WebRequest request;
    request.method = "POST";
    request.path = "/";
    request.headers.emplace(telegram::kSecretTokenHeader, "lifecycle-secret");
    request.body =
        R"({"update_id":)" + std::to_string(message_id) + R"(,"message":{"message_id":)" +
        std::to_string(message_id) +
        R"(,"from":{"id":1001,"is_bot":false,"first_name":"A"},"chat":{"id":-1001234567890,"type":"supergroup"},"date":)" +
        std::to_string(date) + R"(,"text":")" + text + R"("}})";
    platform::WebResponse response;
    intake.HandleWebhookPost(request, response);
    EXPECT_EQ(response.body, "ok");
  };

  int game = 0;
  int32_t message_id = 1;
  for (const int64_t skew : {-300, -5, 5, 300}) {
    SCOPED_TRACE(skew);
    const int64_t telegram_now = static_cast<int64_t>(std::time(nullptr));
    clock_.SetTo(telegram_now + skew);  // our clock; the table's and Telegram's are right
    const int64_t deadline = telegram_now + 60;
    state_.video_ready = true;
    OpenBetting("GS" + std::to_string(++game), deadline * 1000);  // waits for the answers
    const core::BettingWindow window = Window();
    ASSERT_GT(window.prompt_date, 0);
    const int handled_before = bets.handled.load();
    const int backlog_before =
        bets.not_taken[static_cast<size_t>(core::WindowPlace::kBeforeOpening)];
    int old_rule = 0;
    // Typed from the prompt's second up to the deadline, first and last included.
    for (int i = 0; i < kInWindow; ++i) {
      const int64_t date =
          window.prompt_date + (deadline - window.prompt_date) * i / (kInWindow - 1);
      old_rule += date > window.opened_at && date <= window.deadline;
      post(message_id++, date,
           i % 2 ? "\u5e84100" : "\uff3a\uff11\uff10\uff10");  // 庄100, Ｚ１００
    }
    int old_rule_backlog = 0;
    for (int i = 1; i <= kBacklog; ++i) {
      const int64_t date = window.prompt_date - core::kPromptDateToleranceSeconds - 10 * i;
      old_rule_backlog += !(date > window.opened_at && date <= window.deadline);
      post(message_id++, date, "\u5e84100");
    }
    const int handled = bets.handled.load() - handled_before;
    const int skipped =
        bets.not_taken[static_cast<size_t>(core::WindowPlace::kBeforeOpening)] - backlog_before;
    std::printf(
        "clock %+4lld s: %d of %d bets typed in the window handled (the replaced rule: %d "
        "of %d); backlog skipped %d of %d (the replaced rule: %d of %d)\n",
        static_cast<long long>(skew), handled, kInWindow, old_rule, kInWindow, skipped, kBacklog,
        old_rule_backlog, kBacklog);
    EXPECT_EQ(handled, kInWindow);
    EXPECT_EQ(skipped, kBacklog);
  }
}

}  // namespace
}  // namespace tablebot::feed
