// One decoded Telegram update (UpdateRecord) and the decoders of the two
// intake forms: the getUpdates answer (polling) and the webhook body.
//
// Decoders never fail: what is absent or of the wrong kind leaves its field at 0, false
// or "". Plain value type, copied freely between threads.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tablebot::telegram {

struct UpdateRecord {
  bool ok = false;                               // 1  "ok" (polling form only)
  int64_t update_id = 0;                         // 2
  int32_t message_id = 0;                        // 3  message.message_id
  int64_t from_id = 0;                           // 4  message.from.id
  bool from_is_bot = false;                      // 5
  std::string from_first_name;                   // 6
  std::string from_username;                     // 7
  std::string from_language_code;                // 8  (callback: callback_query.from.language_code)
  int64_t chat_id = 0;                           // 9  (callback: callback_query.message.chat.id)
  std::string chat_title;                        // 10 (callback: ...message.chat.title)
  std::string chat_type;                         // 11 (callback: ...message.chat.type)
  int32_t date = 0;                              // 12 (callback: ...message.date), Unix seconds
  std::string text;                              // 13 (callback: ...message.text)
  int64_t callback_id = 0;                       // 14 callback_query.id
  int64_t callback_from_id = 0;                  // 15
  std::string callback_from_first_name;          // 16
  std::string callback_from_username;            // 17
  bool callback_from_is_bot = false;             // 18
  int32_t callback_message_id = 0;               // 19 callback_query.message.message_id
  int64_t callback_message_from_id = 0;          // 20
  bool callback_message_from_is_bot = false;     // 21
  std::string callback_message_from_first_name;  // 22
  std::string callback_message_from_username;    // 23
  std::string callback_data;                     // 24
  int64_t callback_chat_instance = 0;            // 25
  bool is_callback = false;                      // 26 callback_query exists
  bool is_dice = false;                          // 27 message.dice exists
  int64_t reply_to_message_id = 0;               // 28 read as 32-bit, widened
  bool reply_to_from_is_bot = false;             // 29
  std::string reply_to_from_username;            // 30
  std::string new_participant_first_name;        // 31 message.new_chat_participant.first_name
  bool new_participant_is_bot = false;           // 32
  int64_t new_participant_id = 0;                // 33
  // callback_query.id as Telegram sends it (a string); answerCallbackQuery needs it
  // verbatim, and it need not fit field 14's integer.
  std::string callback_query_id;
  // A message forwarded from elsewhere (any forward_* field) or an edit (edited_message, or
  // an edit_date on the message): neither may carry a staff member's word.
  bool is_forwarded = false;
  bool is_edited = false;
};

// The value at `path` below `root`, or nullptr when some segment is absent. "//" at the
// start means the root (the only start there is); "." separates members; "[n]" picks
// element n of an array, a non-number counting as 0 ("[result]" is element 0). A member
// segment may carry indexes too: "photo[1].file_id".
const Json::Value* JsonPath(const Json::Value& root, std::string_view path);

// Conversions used for every field: numbers, numeric strings and booleans convert as
// one would expect; anything else gives 0, false or "".
int64_t JsonInt64(const Json::Value& value);
bool JsonBool(const Json::Value& value);
std::string JsonText(const Json::Value& value);

// The getUpdates answer: "ok", then the first element of "result".
UpdateRecord DecodePolledUpdate(std::string_view response);
// One Update object as posted to the webhook; `ok` stays false.
UpdateRecord DecodeWebhookUpdate(std::string_view body);

// The webhook's cheap test whether a (lower-cased) text starts like a bet.
bool HasBetPrefix(std::string_view text);

}  // namespace tablebot::telegram
