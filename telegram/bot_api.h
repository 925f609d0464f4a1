// The Bot API request forms (BotApi). Every form is a GET to
// <api_base_url>/bot<token><path and query>, parameters in the fixed order, except the
// photo upload, which is a multipart POST. Values are placed as the caller hands them
// over unless a form says it encodes them. Thread-safe; holds no state of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/settings.h"
#include "telegram/http_transport.h"

namespace tablebot::telegram {

inline constexpr const char* kMultipartBoundary = "51daabd312ee6b3e3049182e8b79a446";
inline constexpr const char* kMissingReplyId = "为回复消息不能没有消息ID";

// The multipart body of a photo upload: N + 143 bytes for an N-byte file.
std::string BuildPhotoUploadBody(const std::string& file_bytes);

// The multipart body of one file in the form field `field` ("photo", "video"), sent under
// `file_name` (which the caller makes safe: no quotes or line breaks).
std::string BuildFileUploadBody(std::string_view field, std::string_view file_name,
                                const std::string& file_bytes);

enum class MediaKind { kPhoto, kVideo };

class BotApi {
 public:
  BotApi(const base::TelegramSettings& settings, HttpTransport& transport);

  std::string SendReplyText(const std::string& text, const std::string& reply_id);
  std::string SendReplyEncoded(const std::string& encoded_text, const std::string& reply_id);
  std::string SendConfirmationReply(const std::string& encoded_text, const std::string& reply_id);
  // The same two replies with their values in a form body instead of the address: for a
  // merged reply, whose text may reach Telegram's 4,096 characters, far past the 8 KB
  // request line servers take in an address.
  std::string PostConfirmationReply(const std::string& encoded_text, const std::string& reply_id);
  std::string PostReplyText(const std::string& text, const std::string& reply_id);
  std::string SendGroupAnnouncement(const std::string& encoded_text);
  // The inline keyboard is placed in the address as the caller holds it (encoded).
  std::string SendBettingOpen(const std::string& encoded_text, const std::string& inline_keyboard);
  // The reply keyboard (encoded) with the prompt's encoded text.
  std::string SendBetPrompt(const std::string& reply_keyboard, const std::string& encoded_text);
  std::string SendVideoById(const std::string& file_id);
  std::string SendPhotoById(const std::string& file_id);
  std::string SendPhotoUpload(const std::string& file_path, const std::string& caption);
  // Uploads a local file with sendPhoto or sendVideo to `chat_id` (any chat the operator
  // names, not only the group), silently; "" when the file cannot be read.
  std::string UploadMediaFile(MediaKind kind, const std::string& chat_id,
                              const std::string& file_path, const std::string& file_name);
  // A plain text (no markup: nothing in it is read as HTML) to `chat_id`, any chat, in a
  // form body. The staff desk's answers in the admin chat.
  std::string SendPlainText(const std::string& chat_id, const std::string& text);
  std::string DeleteWebhook(const std::string& url);
  // getUpdates with `offset`, limit 1 and the long-poll `timeout` (0: none).
  std::string GetNextUpdate(int64_t offset, int timeout_seconds = 0);
  // getUpdates without an offset: the updates Telegram still holds, up to 100, without
  // confirming any (only an offset past an update confirms it), so the bot reads them
  // again when it polls. For looking, not for taking.
  std::string PeekUpdates();

  // Set-up checks and button answers. None of these is a message to the group, so none
  // counts against the group's sending budget.
  // getMe: whether the token is valid, and the bot's own username.
  std::string GetMe();
  std::string GetWebhookInfo();
  // The member's standing in the group (getChatMember with the group's chat id).
  std::string GetChatMember(const std::string& user_id);
  // Stops the pressed button's spinner. A non-empty text is shown to the presser alone:
  // as an alert to close when `show_alert`, else as a brief notice. The form encodes both
  // values.
  std::string AnswerCallbackQuery(const std::string& query_id, const std::string& text,
                                  bool show_alert);

  // <api_base_url>/bot<token> — the prefix of every address.
  std::string BaseAddress() const;

 private:
  std::string Get(const std::string& path_and_query);
  // sendMessage to the group with `form` (encoded values after the chat) as the body.
  std::string PostSendMessage(const std::string& form);

  base::TelegramSettings settings_;
  HttpTransport& transport_;
};

}  // namespace tablebot::telegram
