// Where the intake hands presses on the inline keyboard's buttons (callback queries).
// The betting feature implements it: the answers need the member's balance and bets.
//
// The intake passes every press it decodes, from whatever chat, so that each one is
// answered and the member's button stops spinning; the implementation decides what the
// presser may see. Called from several threads at once (webhook workers, polling); an
// implementation must return quickly (the webhook answers Telegram only afterwards).
#pragma once

#include <cstdint>
#include <string>

namespace tablebot::telegram {

// One press as the intake decoded it.
// The button that asks for the shoe's roads, and the word a member types for them.
inline constexpr const char* kRoadsButtonData = "LUDAN";
inline constexpr const char* kRoadsRequestWord = "路单";

// True when `text` is the roads request word, blanks around it allowed.
bool IsRoadsRequest(const std::string& text);

struct ButtonPress {
  std::string query_id;  // callback_query.id, verbatim
  std::string data;      // callback_query.data, e.g. "CXYE"
  std::string member_id;
  std::string member_name;
  int64_t chat_id = 0;  // the chat of the message whose button was pressed; 0: none
  // The roads word typed in the group rather than a press: there is no query to answer,
  // and the sender is known to be in the group.
  bool typed = false;
};

class ButtonSink {
 public:
  virtual ~ButtonSink() = default;
  virtual void HandleButtonPress(const ButtonPress& press) = 0;
};

}  // namespace tablebot::telegram
