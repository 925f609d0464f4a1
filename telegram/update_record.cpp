#include "telegram/update_record.h"

#include "platform/json.h"

#include <json/reader.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>

namespace tablebot::telegram {
namespace {

int64_t ParseInt64Prefix(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  // Accumulate as a negative number so that INT64_MIN is reachable.
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) {
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    value = value * 10 - digit;
  }
  if (negative) return value;
  return value == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max()
                                                      : -value;
}

int32_t ToInt32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Reads one field when its path exists; absent paths leave the field untouched.
class Reader {
 public:
  explicit Reader(const Json::Value& root) : root_(root) {}
  bool Has(std::string_view path) const { return JsonPath(root_, path) != nullptr; }
  void Int64(std::string_view path, int64_t& out) const {
    if (const Json::Value* v = JsonPath(root_, path)) out = JsonInt64(*v);
  }
  void Int32(std::string_view path, int32_t& out) const {
    if (const Json::Value* v = JsonPath(root_, path)) out = ToInt32(JsonInt64(*v));
  }
  void Int32Widened(std::string_view path, int64_t& out) const {
    if (const Json::Value* v = JsonPath(root_, path)) out = ToInt32(JsonInt64(*v));
  }
  void Bool(std::string_view path, bool& out) const {
    if (const Json::Value* v = JsonPath(root_, path)) out = JsonBool(*v);
  }
  void Text(std::string_view path, std::string& out) const {
    if (const Json::Value* v = JsonPath(root_, path)) out = JsonText(*v);
  }

 private:
  const Json::Value& root_;
};

// Steps 3 to 5 of both decoders, on one Update object.
void DecodeUpdateObject(const Json::Value& update, UpdateRecord& r) {
  Reader in(update);
  in.Int64("update_id", r.update_id);
  if (in.Has("callback_query")) {
    in.Int64("callback_query.id", r.callback_id);
    in.Text("callback_query.id", r.callback_query_id);
    in.Int64("callback_query.from.id", r.callback_from_id);
    in.Text("callback_query.from.first_name", r.callback_from_first_name);
    in.Text("callback_query.from.username", r.callback_from_username);
    in.Bool("callback_query.from.is_bot", r.callback_from_is_bot);
    in.Int32("callback_query.message.message_id", r.callback_message_id);
    in.Int64("callback_query.message.from.id", r.callback_message_from_id);
    in.Bool("callback_query.message.from.is_bot", r.callback_message_from_is_bot);
    in.Text("callback_query.message.from.first_name", r.callback_message_from_first_name);
    in.Text("callback_query.message.from.username", r.callback_message_from_username);
    in.Text("callback_query.data", r.callback_data);
    in.Int64("callback_query.chat_instance", r.callback_chat_instance);
    in.Text("callback_query.from.language_code", r.from_language_code);
    in.Int64("callback_query.message.chat.id", r.chat_id);
    in.Text("callback_query.message.chat.title", r.chat_title);
    in.Text("callback_query.message.chat.type", r.chat_type);
    in.Int32("callback_query.message.date", r.date);
    in.Text("callback_query.message.text", r.text);
    r.is_callback = true;
    return;
  }
  in.Int32("message.message_id", r.message_id);
  in.Int64("message.from.id", r.from_id);
  in.Bool("message.from.is_bot", r.from_is_bot);
  in.Text("message.from.first_name", r.from_first_name);
  in.Text("message.from.username", r.from_username);
  in.Text("message.from.language_code", r.from_language_code);
  in.Int64("message.chat.id", r.chat_id);
  in.Text("message.chat.title", r.chat_title);
  in.Text("message.chat.type", r.chat_type);
  in.Int32("message.date", r.date);
  in.Text("message.text", r.text);
  in.Int32Widened("message.reply_to_message.message_id", r.reply_to_message_id);
  in.Bool("message.reply_to_message.from.is_bot", r.reply_to_from_is_bot);
  in.Text("message.reply_to_message.from.username", r.reply_to_from_username);
  in.Text("message.new_chat_participant.first_name", r.new_participant_first_name);
  in.Bool("message.new_chat_participant.is_bot", r.new_participant_is_bot);
  in.Int64("message.new_chat_participant.id", r.new_participant_id);
  r.is_dice = in.Has("message.dice");
  r.is_forwarded = in.Has("message.forward_origin") || in.Has("message.forward_from") ||
                   in.Has("message.forward_from_chat") || in.Has("message.forward_sender_name") ||
                   in.Has("message.forward_date") || in.Has("message.is_automatic_forward");
  r.is_edited =
      in.Has("message.edit_date") || in.Has("edited_message") || in.Has("edited_channel_post");
}

}  // namespace

const Json::Value* JsonPath(const Json::Value& root, std::string_view path) {
  if (path.substr(0, 2) == "//") path.remove_prefix(2);
  const Json::Value* at = &root;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '.') {
      ++i;
      continue;
    }
    if (path[i] == '[') {
      size_t close = path.find(']', i);
      std::string_view index_text = path.substr(
          i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
      i = close == std::string_view::npos ? path.size() : close + 1;
      // A text that is not a decimal number selects element 0.
      uint64_t index = 0;
      for (char c : index_text) {
        if (c < '0' || c > '9' || index > 0xFFFFFFFFull) {
          index = 0;
          break;
        }
        index = index * 10 + static_cast<uint64_t>(c - '0');
      }
      if (!at->isArray() || index >= at->size()) return nullptr;
      at = &(*at)[static_cast<Json::ArrayIndex>(index)];
      continue;
    }
    size_t end = path.find_first_of(".[", i);
    std::string_view name =
        path.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    i = end == std::string_view::npos ? path.size() : end;
    if (!at->isObject()) return nullptr;
    at = at->find(name.data(), name.data() + name.size());
    if (at == nullptr) return nullptr;
  }
  return at;
}

int64_t JsonInt64(const Json::Value& v) {
  switch (v.type()) {
    case Json::intValue:
      return v.asInt64();
    case Json::uintValue:
      return v.asUInt64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(v.asUInt64());
    case Json::realValue: {
      double d = v.asDouble();
      if (std::isnan(d)) return 0;
      if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
      if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    case Json::booleanValue:
      return v.asBool() ? 1 : 0;
    case Json::stringValue:
      return ParseInt64Prefix(v.asString());
    default:
      return 0;
  }
}

bool JsonBool(const Json::Value& v) {
  switch (v.type()) {
    case Json::booleanValue:
      return v.asBool();
    case Json::intValue:
    case Json::uintValue:
      return JsonInt64(v) != 0;
    case Json::realValue:
      return v.asDouble() != 0.0;
    case Json::stringValue:
      return v.asString() == "true";
    default:
      return false;
  }
}

std::string JsonText(const Json::Value& v) {
  switch (v.type()) {
    case Json::stringValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
    case Json::booleanValue:
      return v.asString();
    default:
      return "";
  }
}

UpdateRecord DecodePolledUpdate(std::string_view response) {
  UpdateRecord r;
  Json::Value root = platform::ParseJson(response).value_or(Json::Value());
  if (const Json::Value* ok = JsonPath(root, "//ok")) r.ok = JsonBool(*ok);
  // Only the first update of the answer is decoded ("//[result]" = element 0).
  const Json::Value* result = JsonPath(root, "//result");
  if (result == nullptr || !result->isArray()) return r;
  if (const Json::Value* first = JsonPath(*result, "//[result]")) DecodeUpdateObject(*first, r);
  return r;
}

UpdateRecord DecodeWebhookUpdate(std::string_view body) {
  UpdateRecord r;
  Json::Value root = platform::ParseJson(body).value_or(Json::Value());
  DecodeUpdateObject(root, r);
  return r;
}

bool HasBetPrefix(std::string_view text) {
  static constexpr std::array<std::string_view, 15> kPrefixes = {
      "z",    "x",  "h",  "d",  "l",    "庄",   "闲",  "和",  // one character
      "对子", "zd", "xd", "sb", "庄对", "闲对", "三宝"};      // two characters
  for (std::string_view p : kPrefixes) {
    if (text.substr(0, p.size()) == p) return true;
  }
  return false;
}

}  // namespace tablebot::telegram
