#include "telegram/bot_api.h"

#include <fstream>
#include <iterator>
#include <string_view>

#include "telegram/encoding.h"

namespace tablebot::telegram {
namespace {

constexpr std::string_view kPhotoPlaceholder = "图片";

// The multipart template: the file goes where the placeholder stands.
std::string PhotoUploadTemplate() {
  std::string t;
  t += "--";
  t += kMultipartBoundary;
  t += "\r\n";
  t += "Content-Disposition: form-data; name=\"photo\"; filename=\"bh.PNG\"\r\n";
  t += "\r\n";
  t += kPhotoPlaceholder;
  t += "\r\n--";
  t += kMultipartBoundary;
  t += "--\r\n";
  return t;
}

// Every occurrence of `from`, left to right; the inserted bytes are not searched again.
std::string ReplaceAll(const std::string& text, std::string_view from, const std::string& to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// The whole file, or "" when the path is empty, the file does not open or is empty.
std::string ReadWholeFile(const std::string& path) {
  if (path.empty()) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return bytes;
}

}  // namespace

std::string BuildFileUploadBody(std::string_view field, std::string_view file_name,
                                const std::string& file_bytes) {
  std::string body;
  body.reserve(file_bytes.size() + 200);
  body += "--";
  body += kMultipartBoundary;
  body += "\r\nContent-Disposition: form-data; name=\"";
  body += field;
  body += "\"; filename=\"";
  body += file_name;
  body += "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += file_bytes;
  body += "\r\n--";
  body += kMultipartBoundary;
  body += "--\r\n";
  return body;
}

std::string BuildPhotoUploadBody(const std::string& file_bytes) {
  return ReplaceAll(PhotoUploadTemplate(), kPhotoPlaceholder, file_bytes);
}

BotApi::BotApi(const base::TelegramSettings& settings, HttpTransport& transport)
    : settings_(settings), transport_(transport) {}

std::string BotApi::BaseAddress() const {
  return settings_.api_base_url + "/bot" + settings_.token;
}

std::string BotApi::Get(const std::string& path_and_query) {
  return DecodeBody(transport_.HttpRequest(BaseAddress() + path_and_query, Method::kGet, "", ""));
}

std::string BotApi::SendReplyText(const std::string& text, const std::string& reply_id) {
  if (reply_id.empty()) return kMissingReplyId;
  return SendReplyEncoded(UrlEncodeText(text), reply_id);
}

std::string BotApi::SendReplyEncoded(const std::string& encoded_text, const std::string& reply_id) {
  return Get("/sendMessage?chat_id=" + settings_.group_chat_id + "&text=" + encoded_text +
             "&reply_to_message_id=" + reply_id + "&disable_notification=true" +
             "&parse_mode=HTML");
}

std::string BotApi::SendConfirmationReply(const std::string& encoded_text,
                                          const std::string& reply_id) {
  return Get("/sendMessage?chat_id=" + settings_.group_chat_id + "&text=" + encoded_text +
             "&disable_web_page_preview=true" + "&reply_to_message_id=" + reply_id +
             "&parse_mode=HTML");
}

std::string BotApi::PostConfirmationReply(const std::string& encoded_text,
                                          const std::string& reply_id) {
  return PostSendMessage("&text=" + encoded_text + "&disable_web_page_preview=true" +
                         "&reply_to_message_id=" + reply_id + "&parse_mode=HTML");
}

std::string BotApi::PostReplyText(const std::string& text, const std::string& reply_id) {
  if (reply_id.empty()) return kMissingReplyId;
  return PostSendMessage("&text=" + UrlEncodeText(text) + "&reply_to_message_id=" + reply_id +
                         "&disable_notification=true" + "&parse_mode=HTML");
}

std::string BotApi::PostSendMessage(const std::string& form) {
  return DecodeBody(
      transport_.HttpRequest(BaseAddress() + "/sendMessage", Method::kPost,
                             "chat_id=" + UrlEncodeText(settings_.group_chat_id) + form,
                             "Content-Type: application/x-www-form-urlencoded"));
}

std::string BotApi::SendGroupAnnouncement(const std::string& encoded_text) {
  return Get("/sendMessage?chat_id=" + settings_.group_chat_id + "&text=" + encoded_text +
             "&disable_web_page_preview=true" + "&parse_mode=HTML");
}

std::string BotApi::SendBettingOpen(const std::string& encoded_text,
                                    const std::string& inline_keyboard) {
  return Get("/sendMessage?chat_id=" + settings_.group_chat_id + "&text=" + encoded_text +
             "&disable_web_page_preview=true" + "&reply_markup=" + inline_keyboard +
             "&disable_notification=true");
}

std::string BotApi::SendBetPrompt(const std::string& reply_keyboard,
                                  const std::string& encoded_text) {
  return Get("/sendMessage?chat_id=" + settings_.group_chat_id + "&reply_markup=" + reply_keyboard +
             "&text=" + encoded_text);
}

std::string BotApi::SendVideoById(const std::string& file_id) {
  return Get("/sendvideo?chat_id=" + settings_.group_chat_id + "&video=" + file_id +
             "&disable_notification=true");
}

std::string BotApi::SendPhotoById(const std::string& file_id) {
  return Get("/sendPhoto?chat_id=" + settings_.group_chat_id + "&photo=" + file_id +
             "&disable_notification=true");
}

std::string BotApi::SendPhotoUpload(const std::string& file_path, const std::string& caption) {
  std::string address = BaseAddress() + "/sendPhoto?chat_id=" + settings_.group_chat_id;
  if (!caption.empty()) {
    address +=
        "&caption=" + UrlEncodeText(caption) + "&disable_notification=true" + "&reply_markup=";
  }
  std::string body = BuildPhotoUploadBody(ReadWholeFile(file_path));
  std::string header =
      std::string("Content-Type: multipart/form-data; boundary=") + kMultipartBoundary;
  return DecodeBody(transport_.HttpRequest(address, Method::kPost, body, header));
}

std::string BotApi::UploadMediaFile(MediaKind kind, const std::string& chat_id,
                                    const std::string& file_path, const std::string& file_name) {
  const std::string bytes = ReadWholeFile(file_path);
  if (bytes.empty()) return "";
  const bool video = kind == MediaKind::kVideo;
  const std::string address = BaseAddress() + (video ? "/sendVideo" : "/sendPhoto") +
                              "?chat_id=" + UrlEncodeText(chat_id) + "&disable_notification=true";
  const std::string body = BuildFileUploadBody(video ? "video" : "photo", file_name, bytes);
  const std::string header =
      std::string("Content-Type: multipart/form-data; boundary=") + kMultipartBoundary;
  return DecodeBody(transport_.HttpRequest(address, Method::kPost, body, header));
}

std::string BotApi::SendPlainText(const std::string& chat_id, const std::string& text) {
  return DecodeBody(transport_.HttpRequest(BaseAddress() + "/sendMessage", Method::kPost,
                                           "chat_id=" + UrlEncodeText(chat_id) +
                                               "&text=" + UrlEncodeText(text) +
                                               "&disable_web_page_preview=true",
                                           "Content-Type: application/x-www-form-urlencoded"));
}

std::string BotApi::DeleteWebhook(const std::string& url) {
  return Get("/deleteWebhook?url=" + url + "&token=" + settings_.token);
}

std::string BotApi::GetNextUpdate(int64_t offset, int timeout_seconds) {
  std::string path = "/getUpdates?offset=" + std::to_string(offset) + "&limit=1";
  if (timeout_seconds > 0) path += "&timeout=" + std::to_string(timeout_seconds);
  return Get(path);
}

std::string BotApi::PeekUpdates() { return Get("/getUpdates?limit=100"); }

std::string BotApi::GetMe() { return Get("/getMe"); }

std::string BotApi::GetWebhookInfo() { return Get("/getWebhookInfo"); }

std::string BotApi::GetChatMember(const std::string& user_id) {
  return Get("/getChatMember?chat_id=" + settings_.group_chat_id +
             "&user_id=" + UrlEncodeText(user_id));
}

std::string BotApi::AnswerCallbackQuery(const std::string& query_id, const std::string& text,
                                        bool show_alert) {
  std::string path = "/answerCallbackQuery?callback_query_id=" + UrlEncodeText(query_id);
  if (!text.empty()) {
    path += "&text=" + UrlEncodeText(text);
    if (show_alert) path += "&show_alert=true";
  }
  return Get(path);
}

}  // namespace tablebot::telegram
