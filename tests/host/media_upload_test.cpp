#include "host/media_upload.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "host/media_settings_edit.h"
#include "telegram/http_transport.h"
#include "tests/support/bot_api_standin.h"
#include "tests/support/test_env.h"

namespace tablebot::host {
namespace {

using testing::BotApiStandin;

class MediaUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = std::make_unique<BotApiStandin>(BotApiStandin::Options{.tls = false});
    ASSERT_TRUE(standin_->Start());
    settings_.token = standin_->Token();
    settings_.group_chat_id = "-1001111111111";
    settings_.api_base_url = standin_->BaseUrl();
    transport_ = std::make_unique<telegram::CurlTransport>(settings_);
    bot_ = std::make_unique<telegram::BotApi>(settings_, *transport_);
    dir_ = testing::MakeTempDir("media");
  }
  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  MediaUploadReport Upload() {
    return UploadMediaFolder(*bot_, dir_, "-1002222222222", log_, {.attempts = 2, .pause_ms = 10});
  }

  std::unique_ptr<BotApiStandin> standin_;
  base::TelegramSettings settings_;
  std::unique_ptr<telegram::CurlTransport> transport_;
  std::unique_ptr<telegram::BotApi> bot_;
  base::OperatorLog log_;
  std::string dir_;
};

TEST_F(MediaUploadTest, UploadsEachSettingsFileAndPrintsTheBlockWithEveryGap) {
  Write("opening_video_id.mp4", std::string("video\0bytes", 11));
  Write("photo_banker.JPG", "jpeg bytes");
  Write("notes.txt", "not a setting");
  // The first upload meets flood control and goes through after retry_after.
  standin_->PushAnswer("sendVideo", BotApiStandin::TooManyRequestsJson(1));

  const MediaUploadReport report = Upload();
  EXPECT_EQ(report.uploaded, 2);
  EXPECT_EQ(report.failed, 0);
  EXPECT_EQ(report.missing, static_cast<int>(MediaSettings().size()) - 2);

  const auto videos = standin_->RequestsFor("sendVideo");
  ASSERT_EQ(videos.size(), 2u);
  const testing::FormPart* video = videos[1].Part("video");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->data, std::string("video\0bytes", 11));
  EXPECT_EQ(video->filename, "opening_video_id.mp4");
  EXPECT_EQ(videos[1].Param("chat_id"), "-1002222222222") << "the chat named, not the group";
  const auto photos = standin_->RequestsFor("sendPhoto");
  ASSERT_EQ(photos.size(), 1u);
  ASSERT_NE(photos[0].Part("photo"), nullptr);
  EXPECT_EQ(photos[0].Part("photo")->data, "jpeg bytes");
  EXPECT_EQ(photos[0].Part("photo")->filename, "photo_banker.JPG");

  // The ids Telegram gave back, in settings order; each missing file shows as a gap.
  const std::string& b = report.block;
  EXPECT_EQ(b.rfind("[media]\nopening_video_id = \"standin-video-", 0), 0u) << b;
  EXPECT_NE(b.find("\n# last_call_video_id = \"\"  # no file last_call_video_id.* in "),
            std::string::npos)
      << b;
  EXPECT_NE(b.find("\nphoto_banker = \"standin-photo-"), std::string::npos) << b;
  EXPECT_NE(b.find("\n# photo_lucky6_both_pairs_three_cards = \"\""), std::string::npos) << b;
  EXPECT_EQ(b.find("notes"), std::string::npos);
  // ... but a file named after no setting is named, not passed over in silence.
  EXPECT_EQ(report.unknown, std::vector<std::string>{"notes.txt"});
  EXPECT_TRUE(log_.Contains("upload: notes.txt is named after no media setting"));
  EXPECT_EQ(report.ids.size(), 2u);
  EXPECT_EQ(report.ids.at("photo_banker").rfind("standin-photo-", 0), 0u);
}

TEST_F(MediaUploadTest, AFailedUploadIsAGapAndLogged) {
  Write("photo_tie.png", "png");
  standin_->SetResponder([](const testing::RecordedRequest&) {
    return std::optional<testing::StandinAnswer>(testing::StandinAnswer{
        400, BotApiStandin::ErrorJson(400, "Bad Request: IMAGE_PROCESS_FAILED")});
  });
  const MediaUploadReport report = Upload();
  EXPECT_EQ(report.uploaded, 0);
  EXPECT_EQ(report.failed, 1);
  EXPECT_NE(report.block.find("# photo_tie = \"\"  # upload of photo_tie.png failed"),
            std::string::npos);
  EXPECT_TRUE(log_.Contains("upload photo_tie.png: not accepted after 2 attempts"));
}

TEST(MediaChatTarget, OnlyChatIdsAndUserNames) {
  for (const char* good : {"-1001234567890", "123456", "@my_test_channel"})
    EXPECT_TRUE(ValidChatTarget(good)) << good;
  for (const char* bad : {"", "@", "-", "12a", "@bad name", "1&text=x", "-100123\n"})
    EXPECT_FALSE(ValidChatTarget(bad)) << bad;
}

// --write: the ids go into the [media] table; every other line stays as it was.
TEST(MediaSettingsEdit, IdsGoIntoTheMediaTableAndTheRestStays) {
  const std::map<std::string, std::string> ids = {{"opening_video_id", "VID-1"},
                                                  {"photo_tie", "PHO-2"}};
  struct Case {
    std::string name;
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"keys in place keep their comments",
       "[telegram]\ntoken = \"t\"  # secret\n\n[media]\n# ids\nopening_video_id = \"\"   # first "
       "video\nphoto_tie = 'old'\n\n[behaviour]\nsend_attempts = 5\n",
       "[telegram]\ntoken = \"t\"  # secret\n\n[media]\n# ids\nopening_video_id = \"VID-1\"   # "
       "first video\nphoto_tie = \"PHO-2\"\n\n[behaviour]\nsend_attempts = 5\n"},
      {"missing keys are added after the table's last key",
       "[media]\nlive_stream_url = \"https://x/#a\" # link\n\n[health]\nport = 0\n",
       "[media]\nlive_stream_url = \"https://x/#a\" # link\nopening_video_id = "
       "\"VID-1\"\nphoto_tie = "
       "\"PHO-2\"\n\n[health]\nport = 0\n"},
      {"no media table: one is added at the end", "[telegram]\ntoken = \"t\"\n",
       "[telegram]\ntoken = \"t\"\n\n[media]\nopening_video_id = \"VID-1\"\nphoto_tie = "
       "\"PHO-2\"\n"},
      {"the same key in another table is not touched",
       "[other]\nphoto_tie = \"x\"\n[media]\nphoto_tie = \"\"\nopening_video_id=\"\"\n",
       "[other]\nphoto_tie = \"x\"\n[media]\nphoto_tie = \"PHO-2\"\nopening_video_id = "
       "\"VID-1\"\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithMediaIds(c.before, ids), c.after) << c.name;
}

TEST(MediaSettingsEdit, TheFileIsReplacedWholeWithItsModeAndTheOldOneKept) {
  const std::string dir = testing::MakeTempDir("media-write");
  const std::string path = dir + "/tablebot.toml";
  const std::string before = "[telegram]\ntoken = \"secret-token-1\"\n[media]\nphoto_tie = \"\"\n";
  std::ofstream(path) << before;
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(WriteMediaIds(path, {{"photo_tie", "PHO-2"}}), "");
  std::ifstream after_file(path);
  const std::string after{std::istreambuf_iterator<char>(after_file), {}};
  EXPECT_EQ(after, "[telegram]\ntoken = \"secret-token-1\"\n[media]\nphoto_tie = \"PHO-2\"\n");
  std::ifstream backup_file(path + ".bak");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(backup_file), {}), before);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((path + ".bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An id that is not a file id is refused and the file left alone.
  EXPECT_NE(WriteMediaIds(path, {{"photo_tie", "x\"\n[telegram]"}}), "");
  std::ifstream unchanged(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(unchanged), {}), after);
}

}  // namespace
}  // namespace tablebot::host
