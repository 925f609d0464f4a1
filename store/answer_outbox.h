// The answers owed to members (the table answer_outbox): a bet's confirmation, written in
// the transaction that books it, and a refusal, written once it is decided. An answer is
// marked sent when Telegram has taken it; one still waiting when its instance ended is sent
// by the next holder of the group's lease (Catalogue::ClaimWaitingAnswers).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tablebot::store {

// How an answer is sent: the request form that carries its text.
inline constexpr std::string_view kAnswerConfirmation = "confirmation";  // encoded, with markup
inline constexpr std::string_view kAnswerText = "text";                  // readable, with markup
inline constexpr std::string_view kAnswerEncoded = "encoded";            // URL-encoded text

struct StoredAnswer {
  std::string cause;  // "confirm:" or "refuse:" + the message's delivery key
  bool confirmation = false;
  std::string form;  // one of the kAnswer… forms
  std::string game;
  std::string member_id;
  std::string member_name;
  std::string reply_to;    // the member's message
  std::string text;        // as the form sends it
  std::string merge_text;  // its line in a merged message
  int64_t balance = 0;     // a confirmation's balance after the booking
};

// A confirmation to keep with its booking: its text is `before_balance` + the balance the
// booking leaves + `after_balance`, known only inside the transaction.
struct ConfirmationToKeep {
  StoredAnswer answer;  // cause, form and text are filled in by the booking
  std::string before_balance;
  std::string after_balance;
};

// The cause of a message's confirmation and of its refusal (a message refused, delivered
// again and then booked has both).
inline std::string ConfirmationCause(const std::string& delivery_key) {
  return "confirm:" + delivery_key;
}
inline std::string RefusalCause(const std::string& delivery_key) {
  return "refuse:" + delivery_key;
}

}  // namespace tablebot::store
