#include "host/media_upload.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/settings.h"
#include "base/text_tools.h"
#include "core/result_photo_keys.h"
#include "host/command_setup.h"
#include "host/exit_status.h"
#include "host/media_settings_edit.h"
#include "platform/json.h"
#include "telegram/encoding.h"
#include "telegram/http_transport.h"
#include "telegram/send_retry.h"
#include "telegram/update_record.h"

namespace tablebot::host {
namespace {

namespace fs = std::filesystem;

// The file for `key` in `dir`: a regular file whose name without its extension is the key.
// When there are several (photo_banker.jpg and photo_banker.png) the first by name wins.
std::optional<fs::path> FileFor(const std::vector<fs::path>& files, const std::string& key) {
  for (const fs::path& file : files) {
    if (file.stem().string() == key) return file;
  }
  return std::nullopt;
}

// The name the file travels under: the setting and the file's extension, kept to letters
// and digits, so the form's header never carries the operator's file name.
std::string UploadName(const std::string& key, const fs::path& file) {
  std::string extension;
  for (char c : file.extension().string()) {
    if (std::isalnum(static_cast<unsigned char>(c))) extension += c;
  }
  return extension.empty() ? key : key + "." + extension;
}

// The file id in a sendPhoto or sendVideo answer: the largest photo size, or the video
// (Telegram may keep a short silent clip as an animation, or a file as a document).
std::string FileIdOf(const std::string& response, telegram::MediaKind kind) {
  const std::optional<Json::Value> root = platform::ParseJson(response);
  if (!root || !telegram::ResponseOk(response)) return "";
  const Json::Value* result = telegram::JsonPath(*root, "//result");
  if (result == nullptr || !result->isObject()) return "";
  if (kind == telegram::MediaKind::kPhoto) {
    const Json::Value& sizes = (*result)["photo"];
    if (!sizes.isArray() || sizes.empty()) return "";
    return telegram::JsonText(sizes[sizes.size() - 1]["file_id"]);
  }
  for (const char* member : {"video", "animation", "document"}) {
    const std::string id = telegram::JsonText((*result)[member]["file_id"]);
    if (!id.empty()) return id;
  }
  return "";
}

}  // namespace

std::vector<MediaSetting> MediaSettings() {
  std::vector<MediaSetting> out = {{"opening_video_id", telegram::MediaKind::kVideo},
                                   {"last_call_video_id", telegram::MediaKind::kVideo},
                                   {"closing_video_id", telegram::MediaKind::kVideo}};
  for (const core::PhotoKey& key : core::PhotoKeys())
    out.push_back({key.key, telegram::MediaKind::kPhoto});
  return out;
}

bool ValidChatTarget(const std::string& chat) {
  if (chat.empty()) return false;
  if (chat[0] == '@') {
    return chat.size() >= 2 && std::all_of(chat.begin() + 1, chat.end(), [](unsigned char c) {
             return std::isalnum(c) || c == '_';
           });
  }
  const size_t digits = chat[0] == '-' ? 1 : 0;
  return chat.size() > digits && chat.size() <= 21 &&
         std::all_of(chat.begin() + static_cast<long>(digits), chat.end(),
                     [](unsigned char c) { return std::isdigit(c); });
}

MediaUploadReport UploadMediaFolder(telegram::BotApi& bot, const std::string& dir,
                                    const std::string& chat, base::OperatorLog& log,
                                    const telegram::RetryPolicy& policy) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    std::error_code type_ec;
    if (entry.is_regular_file(type_ec)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());

  MediaUploadReport report;
  for (const fs::path& file : files) {
    const std::string stem = file.stem().string();
    const std::vector<MediaSetting> all = MediaSettings();
    if (std::none_of(all.begin(), all.end(),
                     [&](const MediaSetting& s) { return s.key == stem; })) {
      report.unknown.push_back(file.filename().string());
      log.AppendLog(base::LogLevel::kWarn,
                    "upload: " + file.filename().string() +
                        " is named after no media setting (e.g. opening_video_id.mp4, "
                        "photo_banker.jpg); not uploaded");
    }
  }
  report.block = "[media]\n";
  for (const MediaSetting& setting : MediaSettings()) {
    const std::optional<fs::path> file = FileFor(files, setting.key);
    if (!file) {
      ++report.missing;
      report.block +=
          "# " + setting.key + " = \"\"  # no file " + setting.key + ".* in " + dir + "\n";
      continue;
    }
    std::error_code size_ec;
    if (fs::file_size(*file, size_ec) == 0 || size_ec) {
      ++report.failed;
      log.AppendLog(base::LogLevel::kError,
                    "upload " + file->filename().string() + ": the file is empty or unreadable");
      report.block += "# " + setting.key + " = \"\"  # " + file->filename().string() +
                      " is empty or unreadable\n";
      continue;
    }
    std::string response;
    const bool ok = telegram::SendUntilOk(
        [&] {
          response = bot.UploadMediaFile(setting.kind, chat, file->string(),
                                         UploadName(setting.key, *file));
          return response;
        },
        policy, log, "upload " + file->filename().string());
    const std::string id = ok ? FileIdOf(response, setting.kind) : "";
    if (id.empty()) {
      ++report.failed;
      if (ok)
        log.AppendLog(base::LogLevel::kError,
                      "upload " + file->filename().string() + ": the answer holds no file id");
      report.block +=
          "# " + setting.key + " = \"\"  # upload of " + file->filename().string() + " failed\n";
      continue;
    }
    ++report.uploaded;
    report.ids[setting.key] = id;
    log.AppendLog(setting.key + ": " + file->filename().string() + " uploaded");
    report.block += setting.key + " = \"" + id + "\"\n";
  }
  return report;
}

int RunUploadMediaCommand(const std::string& config_path, const std::string& dir,
                          const std::string& chat, bool write_settings) {
  const std::optional<base::Settings> settings = LoadCommandSettings(config_path);
  if (!settings) return kExitUsage;
  if (!ValidChatTarget(chat)) {
    std::fprintf(stderr, "tablebot: --chat wants a chat id (e.g. -1001234567890) or @name\n");
    return 2;
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    std::fprintf(stderr, "tablebot: %s is not a directory\n", dir.c_str());
    return 2;
  }
  const std::string missing = base::FirstMissing(*settings, {"telegram.token"});
  if (!missing.empty()) {
    std::fprintf(stderr, "tablebot: missing setting %s\n", missing.c_str());
    return 2;
  }
  if (write_settings && settings->source_path.empty()) {
    std::fprintf(stderr, "tablebot: --write: there is no settings file %s to write to\n",
                 config_path.c_str());
    return 2;
  }
  base::OperatorLog log;
  LogCommandTo(log, *settings, stderr);
  telegram::CurlTransport transport(settings->telegram);
  telegram::BotApi bot(settings->telegram, transport);
  const MediaUploadReport report = UploadMediaFolder(bot, dir, chat, log);
  std::fputs(report.block.c_str(), stdout);
  std::fflush(stdout);
  log.AppendLog(std::to_string(report.uploaded) + " uploaded, " + std::to_string(report.missing) +
                " without a file, " + std::to_string(report.failed) + " failed" +
                (report.unknown.empty()
                     ? std::string()
                     : ", " + std::to_string(report.unknown.size()) + " not a setting's file"));
  if (write_settings && !report.ids.empty()) {
    const std::string path = settings->source_path;
    if (const std::string why = WriteMediaIds(path, report.ids); !why.empty()) {
      log.AppendLog(base::LogLevel::kError, "--write: " + why);
      return 1;
    }
    log.AppendLog("--write: " + std::to_string(report.ids.size()) + " ids written into " + path +
                  " (the old file is " + path + ".bak)");
    // A TABLEBOT_MEDIA_* variable would still win over what was just written.
    for (const auto& [key, id] : report.ids) {
      std::string variable = "TABLEBOT_MEDIA_" + key;
      for (char& c : variable) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (std::getenv(variable.c_str()) != nullptr) {
        log.AppendLog(base::LogLevel::kWarn,
                      "--write: " + variable + " is set and overrides media." + key);
      }
    }
  }
  return report.missing == 0 && report.failed == 0 ? 0 : 1;
}

}  // namespace tablebot::host
