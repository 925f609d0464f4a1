// The Bot API request forms (rg_bot8). Every form is a GET to
// <api_base_url>/bot<token><path and query>, parameters in the fixed order, except the
// photo upload, which is a multipart POST. Values are placed as the caller hands them
// over unless a form says it encodes them. Thread-safe; holds no state of its own.
#pragma once

#include <cstdint>
#include <string>

#include "base/settings.h"
#include "telegram/http_transport.h"

namespace tablebot::telegram {

inline constexpr const char* kMultipartBoundary = "51daabd312ee6b3e3049182e8b79a446";
inline constexpr const char* kMissingReplyId = "为回复消息不能没有消息ID";

// The multipart body of a photo upload: N + 143 bytes for an N-byte file.
std::string BuildPhotoUploadBody(const std::string& file_bytes);

class rg_bot8 {
 public:
  rg_bot8(const base::TelegramSettings& settings, HttpTransport& transport);

  std::string SendReplyText(const std::string& text, const std::string& reply_id);
  std::string SendReplyEncoded(const std::string& encoded_text, const std::string& reply_id);
  std::string SendConfirmationReply(const std::string& encoded_text, const std::string& reply_id);
  std::string SendGroupAnnouncement(const std::string& encoded_text);
  // The inline keyboard is placed in the address as the caller holds it (encoded).
  std::string SendBettingOpen(const std::string& encoded_text, const std::string& inline_keyboard);
  // The reply keyboard (encoded) with the prompt's encoded text.
  std::string SendBetPrompt(const std::string& reply_keyboard, const std::string& encoded_text);
  std::string SendVideoById(const std::string& file_id);
  std::string SendPhotoById(const std::string& file_id);
  std::string SendPhotoUpload(const std::string& file_path, const std::string& caption);
  std::string DeleteWebhook(const std::string& url);
  // getMe: whether the token is valid, and the bot's own username.
  std::string GetMe();
  // getUpdates with `offset`, limit 1 and the long-poll `timeout` (0: none).
  std::string GetNextUpdate(int64_t offset, int timeout_seconds = 0);

  // <api_base_url>/bot<token> — the prefix of every address.
  std::string BaseAddress() const;

 private:
  std::string Get(const std::string& path_and_query);

  base::TelegramSettings settings_;
  HttpTransport& transport_;
};

using BotApi = rg_bot8;

}  // namespace tablebot::telegram
