// The bet handlers: typed bets (HandleBetMessage), bets relayed by the webhook's
// hand-off queue (HandleRelayedBet) and reply bets on the betting prompt (HandleReplyBet).
//
// A message goes parse (the grammar, no database) → checks (against the game's stakes in
// memory, which the message's stakes are reserved in when they pass) → booking (in one
// transaction with the bookings that arrive together) → the answer once committed. Every
// step works on the game the bet was accepted for, which arrives with the bet.
//
// Thread-safe: any number of threads may call the handlers at once. The checks and the
// reservation of one message never interleave with another's (see StakeBook); bookings
// run side by side, and the database's conditional debit decides each balance.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/message_texts.h"
#include "base/metrics.h"
#include "base/operator_log.h"
#include "base/runtime_state.h"
#include "betting/answer_keeper.h"
#include "betting/bet_grammar.h"
#include "betting/confirmation.h"
#include "betting/stake_book.h"
#include "store/catalogue.h"
#include "store/group_commit.h"
#include "telegram/bet_sink.h"
#include "telegram/outbound_queue.h"

namespace tablebot::betting {

using store::BetRecord;

// Plain text, sent with SendReplyText, when the stakes of the game could not be read or
// the booking failed for a reason that is not the member's: nothing was debited.
inline constexpr const char* kTemporarilyUnavailableRefusal =
    "<strong>❌【投注失败】❌\r\n\r\n系统繁忙，本次下注未入账，请稍后再试</strong>";

// Readable, sent with SendReplyText, when handling a bet broke off unexpectedly: whether it
// was booked is not known at that point, so the member is asked to look, not told "no".
inline constexpr const char* kUncertainBetRefusal =
    "<strong>⚠️【投注待确认】⚠️\r\n\r\n"
    "系统繁忙，本次下注是否入账未能确认，"
    "请稍后查询余额或联系客服</strong>";

// Readable, sent with SendReplyText, when a bet reaches the booking after its game has
// closed (a queued bet, a Result already in): nothing was debited.
std::string ClosedGameRefusal(const std::string& game);

class BetHandler final : public telegram::BetSink {
 public:
  // `texts` must outlive the handler. `metrics`, when given, counts every outcome.
  BetHandler(store::Catalogue& catalogue, telegram::OutboundQueue& outbound,
             base::RuntimeState& state, const base::MessageTexts& texts, base::OperatorLog& log,
             base::Metrics* metrics = nullptr);

  void HandleBetMessage(const telegram::IncomingBet& bet) override;
  void HandleRelayedBet(const telegram::IncomingBet& bet) override;
  // The hand-off queue's answer to a bet whose handling threw `what`: one ERROR line for
  // the operator and kUncertainBetRefusal to the member. Never throws.
  void AnswerFailedBet(const telegram::IncomingBet& bet, const std::string& what) noexcept;
  void HandleReplyBet(const telegram::IncomingBet& bet) override;
  void RefuseOutsideWindow(const telegram::IncomingBet& bet, core::WindowPlace place,
                           bool reply) override;

  // Where the answers are kept until Telegram has taken them; null (the default): they live
  // only in the outbound queue. Set before the first bet; `answers` must outlive the handler.
  void SetAnswerKeeper(AnswerKeeper* answers) { answers_ = answers; }

  // The single-side limit in force. It starts as configured at each betting open and is
  // raised for the rest of the game when a balanced book allows more.
  int32_t SideLimit() const { return side_limit_.load(); }
  void SetSideLimit(int32_t limit) { side_limit_.store(limit); }
  // Reads danbianxiazhu from the configuration row into the limit in force and returns
  // it; leaves the limit unchanged and returns it when the read fails.
  int32_t ReloadSideLimit();

 private:
  // What to send the member once the lock is released, and what became of the message.
  struct Reply {
    enum Kind { kNone, kText, kEncoded, kConfirmation } kind = kNone;
    std::string text;  // readable for kText; URL-encoded otherwise
    enum Outcome { kNoOutcome, kBooked, kRefused } outcome = kNoOutcome;
    base::BetRefusal reason = base::BetRefusal::kUnavailable;  // for kRefused
    std::string stakes;  // the stakes for the log line ("庄100 闲50"); the text when unparsed
    int64_t total = 0;   // booked
    // A confirmation's stakes, readable ("庄 100，和 20"), and the balance after the booking:
    // its line when the queue merges confirmations.
    std::string merge_stakes;
    int64_t balance = 0;

    static Reply Text(std::string t) { return {kText, std::move(t)}; }
    static Reply Encoded(std::string t) { return {kEncoded, std::move(t)}; }
    static Reply Confirmation(std::string t, std::string merge_stakes, int64_t balance) {
      Reply reply{kConfirmation, std::move(t)};
      reply.merge_stakes = std::move(merge_stakes);
      reply.balance = balance;
      return reply;
    }
    Reply Refused(base::BetRefusal why) && {
      outcome = kRefused;
      reason = why;
      return std::move(*this);
    }
  };
  // A refusal of the stake checks and the counter it goes under.
  struct StakeRefusal {
    std::string text;
    base::BetRefusal reason;
    // The balance refusal takes the place of this one when the balance does not cover the
    // message (the single-member limit's refusal is never replaced).
    bool balance_may_prevail = false;
  };

  // Parse, then the checks, the booking and the answer.
  void RunBetMessage(const telegram::IncomingBet& bet);
  // The one line for a bet's arrival; its booking or refusal and its confirmation follow.
  void LogReceived(const telegram::IncomingBet& bet);
  // The item checks, the stake checks and, when they pass, the booking.
  Reply CheckAndBook(const std::vector<BetItem>& items, const telegram::IncomingBet& bet);
  // The checks against the game's stakes (exposure, banker with player, the single-member
  // limit): the readable refusal to send, or nullopt when the message may be booked. May
  // raise the side limit in force (a balanced book). The balance is the booking's to check.
  std::optional<StakeRefusal> CheckStakes(const std::vector<PlacedStake>& placed_stakes,
                                          const SideTotals& totals, const StakeBook::Hold& stakes);
  // The refusal (and its log line) of a message whose game's stakes could not be loaded.
  // `why`: the reason the stakes could not be read (StakeBook::Hold::why).
  Reply StakesUnreadable(const telegram::IncomingBet& bet, std::string stakes,
                         const std::string& why);
  // True when the member's stored balance is below `total` (false when it cannot be read).
  bool BalanceBelow(const std::string& member_id, int64_t total);
  // Books `bets`, whose stakes `reserved` holds in the stake book; the answer is the
  // confirmation (with the confirmation `body` and the balance after the debit) once
  // committed, the balance refusal when the balance does not cover `total`, the
  // temporarily-unavailable refusal when the transaction failed. Keeps or releases the
  // reservation.
  Reply Book(const std::vector<BetRecord>& bets, int32_t total, const std::string& body,
             const telegram::IncomingBet& bet, const SideTotals& reserved);
  // The cause a message is booked and answered under: one Telegram message is one cause.
  static std::string DeliveryKey(const telegram::IncomingBet& bet);
  // An answer to `bet` with its game, member and message filled in.
  static store::StoredAnswer AnswerTo(const telegram::IncomingBet& bet);
  // Queues the answer to `bet` (nothing for kNone), kept until Telegram has taken it.
  void Send(Reply reply, const telegram::IncomingBet& bet);
  // One log line per booked or refused message, and its counters.
  void Report(const Reply& reply, const telegram::IncomingBet& bet);
  const std::string& RefusalText(ItemRefusal refusal) const;

  store::Catalogue& catalogue_;
  telegram::OutboundQueue& outbound_;
  base::RuntimeState& state_;
  const base::MessageTexts& texts_;
  base::OperatorLog& log_;
  base::Metrics* const metrics_;
  const ConfirmationTexts confirmation_;
  std::atomic<int32_t> side_limit_{0};
  // The side exposure, the single-member limit and banker-with-player depend on every bet
  // of the game: the book holds them, reservations included.
  StakeBook stake_book_;
  store::GroupCommit group_commit_;
  AnswerKeeper* answers_ = nullptr;  // set before the first bet, then only read
};

}  // namespace tablebot::betting
