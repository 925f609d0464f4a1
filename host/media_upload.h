// `tablebot --upload-media DIR --chat CHAT [--config PATH]`: uploads the operator's media
// files and prints the [media] settings block with their Telegram file ids.
//
// DIR holds one file per media setting, named after the setting with any extension
// (opening_video_id.mp4, photo_banker.jpg, ...). Each is sent to CHAT (a chat id such as
// -1001234567890 or @channel; a private test chat keeps the group quiet) with sendVideo or
// sendPhoto; the id Telegram gives back is the setting's value. A setting without a
// file, or whose upload fails, is printed commented out, so every missing id shows at
// once; a file in DIR named after no setting is named in a warning and not sent. With
// --write the ids are also written into the settings file's [media] table (see
// media_settings_edit.h). Runs on the caller's thread; nothing else of the bot starts.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/operator_log.h"
#include "telegram/bot_api.h"
#include "telegram/send_retry.h"

namespace tablebot::host {

struct MediaSetting {
  std::string key;  // "opening_video_id", "photo_banker", ...
  telegram::MediaKind kind;
};
// Every media setting that holds a file id, in the order of the settings file.
std::vector<MediaSetting> MediaSettings();

struct MediaUploadReport {
  std::string block;                       // "[media]\nkey = \"id\"\n# key = \"\"  # why\n..."
  std::map<std::string, std::string> ids;  // setting -> file id, for the uploaded ones
  std::vector<std::string> unknown;        // file names in DIR that match no setting
  int uploaded = 0;
  int missing = 0;  // no file for the setting
  int failed = 0;   // the file was there but no id came back (logged)
};

// A chat for --chat: an integer chat id or an @username; false for anything else.
bool ValidChatTarget(const std::string& chat);

// Uploads each setting's file from `dir` to `chat`, repeating a 429 after its
// retry_after and other failures as `policy` allows (a give-up is logged). The default
// tries each file 5 times, as Telegram's flood control meets 23 uploads into one chat.
MediaUploadReport UploadMediaFolder(telegram::BotApi& bot, const std::string& dir,
                                    const std::string& chat, base::OperatorLog& log,
                                    const telegram::RetryPolicy& policy = {.attempts = 5,
                                                                           .pause_ms = 1000});

// The command: settings, upload, the block on `out`, log lines on `err`. Exit status 0
// when every setting got an id, 1 when some are missing or failed, 2 when it could not run.
int RunUploadMediaCommand(const std::string& config_path, const std::string& dir,
                          const std::string& chat, bool write_settings = false);

}  // namespace tablebot::host
