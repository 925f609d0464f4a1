// One message for the group, as the senders hand it to the outbound queue: what kind it
// is (which decides its priority), the request that sends it alone, and what the queue
// needs to merge it with others of its kind or to name it when it is given up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/operator_log.h"
#include "telegram/bot_api.h"

namespace tablebot::telegram {

enum class OutboundKind {
  kAnnouncement,  // live-table announcements: betting open, prompt, shoe, dealer, cancel
  kVideo,
  kPhoto,    // the result photo
  kPicture,  // the result table picture upload
  kConfirmation,
  kRefusal,
};

// Lower goes first; the same priority goes in arrival order.
int PriorityOf(OutboundKind kind);
// "announcement", "video", ... for log lines.
const char* KindName(OutboundKind kind);

struct OutboundMessage {
  OutboundKind kind = OutboundKind::kAnnouncement;
  // The request exactly as it is sent when the message goes alone. Runs on the sending
  // thread; returns the Bot API's answer ("" when the transfer failed).
  std::function<std::string(BotApi&)> send;
  // When set, the message is made when its turn comes, on the sending thread and before
  // any request: `prepare` returns the messages that take its place, in order and ahead of
  // everything queued after it (a picture drawn then, as one page or several), and `send`
  // is not used. Empty: nothing goes (`prepare` logged why, to the queue's log it is
  // given). Slow work (drawing) belongs here, so the thread that queues never waits for
  // it; everything it reads is owned by the function. The messages it returns are sent as
  // they are (their own `prepare` is not run).
  std::function<std::vector<OutboundMessage>(base::OperatorLog& log)> prepare;
  // Called once with the ok answer, on the sending thread (e.g. to keep a message id). Not
  // called for a message given up or sent as part of a merged one.
  std::function<void(const std::string& answer)> on_sent;
  std::string game;         // the game it belongs to ("" when none)
  std::string member_id;    // confirmations and refusals: the member answered
  std::string member_name;  // readable, as Telegram gave it
  std::string reply_id;     // the member's message it answers

  // Confirmations: the booked stakes as one readable run ("庄 100，和 20") and the balance
  // after the booking. Refusals: the readable refusal text.
  std::string merge_text;
  int64_t balance = 0;

  // Confirmations and refusals: the cause the answer is kept under until Telegram has taken
  // it ("" when it is not kept); reported to the queue's AnswerTracker.
  std::string kept_as;

  // When it was queued (the queue's clock), for the bet-to-confirmation figure.
  int64_t queued_at_ms = 0;
};

// Told what became of the answers that are kept (OutboundMessage::kept_as), so that one
// never taken by Telegram is sent again, by this instance or the next holder of the lease.
// Called on the sending thread (or the one shutting the queue down), outside the queue's
// lock.
class AnswerTracker {
 public:
  virtual ~AnswerTracker() = default;
  // Taken by Telegram, alone or merged.
  virtual void Delivered(std::vector<std::string> causes) = 0;
  // Given up. `for_good`: Telegram refused it, sending it again would not help. Otherwise
  // (429s or network errors past their limits, shutdown, the lease lost) it is still owed.
  virtual void GivenUp(const OutboundMessage& message, bool for_good) = 0;
};

}  // namespace tablebot::telegram
