// Paying a finished game and posting its per-member table.
//
// Threads: called from three kinds of thread at once: the feed's event thread (a Result,
// a cancelled game, the result table), the settlement retry thread (ResumeSettlements
// every few seconds) and the operator's command thread (the settle and refund repair
// words). Passes that pay or refund take turns on settle_mutex_; the Results the database
// could not record are the object's one piece of state, kept in memory under
// pending_mutex_ until a ResumeSettlements records them. Everything else (balances,
// payouts, statuses) lives in the database. Operations may block: the database repeats
// and the picture upload wait between attempts, within the behaviour settings' bounds.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/metrics.h"
#include "base/operator_log.h"
#include "base/settings.h"
#include "settlement/result_picture.h"
#include "store/catalogue.h"
#include "store/result_journal.h"
#include "telegram/outbound_queue.h"

namespace tablebot::settlement {

// The side booked in `play` for a result side ("庄", "闲", "和", "庄对", "闲对", "幸运6");
// "幸运6" selects the bets booked as "l". nullopt for anything else.
std::optional<std::string> BookedSideFor(const std::string& result_side);

// The record of a Result: the codes as sent and the names of the sides they announce;
// lucky 6 pays 20 when it won and the banker drew a third card.
store::ResultRecord ResultRecordOf(const std::string& codes, bool banker_third_card);

struct SettleCounts {
  int paid = 0;          // bets credited now
  int64_t credited = 0;  // what those bets were credited (stake + winnings)
  int already_paid = 0;  // bets found paid before (settled earlier); nothing credited
  int failed = 0;        // bets left unpaid because their transaction failed (logged)
  bool listed = false;   // false when the side's bets could not be listed
};

// One pass over a recorded result.
struct SettlementSummary {
  bool complete = false;  // every winning bet is paid; the game is now settled
  int paid = 0;           // bets credited in this pass
  int64_t credited = 0;   // what they were credited
  std::string why;        // why the pass stopped short when a read failed; "" otherwise
};

// " (why)" for a summary whose pass stopped at a failed read, "" otherwise: the tail of
// the "incomplete" log lines.
inline std::string WhyIncomplete(const SettlementSummary& summary) {
  return summary.why.empty() ? "" : " (" + summary.why + ")";
}

// What became of a Result: whether it was recorded, and what paying it did.
struct ResultSettlement {
  store::RecordOutcome recorded = store::RecordOutcome::kFailed;
  SettlementSummary summary;  // when recorded now or before
};

class Settlement {
 public:
  // `metrics`, when given, counts the bets paid, the sums credited and the games settled.
  Settlement(store::Catalogue& catalogue, const base::Settings& settings, base::OperatorLog& log,
             telegram::OutboundQueue& outbound, base::Metrics* metrics = nullptr);

  // Pays every bet of `game` on the side `result_side` selects: each bet row
  // is credited stake + winnings at the odds it carries (lucky 6 with the banker's third
  // card: core::PayingOdds), and its own payout recorded, in transactions of many bets that
  // only a still-unpaid row passes. Settling a side again, or a Result handled twice,
  // credits nothing twice. A failed listing pays nothing.
  SettleCounts SettleSide(const std::string& game, const std::string& result_side,
                          bool lucky_six_three_cards = false);

  // Sets the odds of the game's lucky-6 bets to 20, repeating a failed statement
  // up to behaviour.send_attempts times with behaviour.retry_pause_ms between attempts.
  // False (logged) when the database never accepted it: the lucky-6 bets then still carry
  // their booked odds, so the caller should leave them unsettled rather than pay them at
  // the lower odds (unpaid rows can be paid later; an underpaid row cannot be corrected).
  bool RaiseLuckySixOdds(const std::string& game);

  // Pays the result recorded for `game` (its codes and lucky-6 flag as stored), side by
  // side, and marks the game settled once every winning bet is paid. Safe to run again
  // and from any thread: passes take turns, and no bet is paid twice. A pass that could
  // not pay everything (the database failed) leaves the game for ResumeSettlements.
  SettlementSummary SettleRecorded(const std::string& game);

  // Refunds every stake of a cancelled game not yet paid back, each once. Safe to run
  // again and from any thread (passes take turns); a pass cut short is completed by
  // ResumeSettlements.
  SettlementSummary RefundCancelled(const std::string& game);

  // Records `result` for `game` (an open or closed game) and pays it; a result recorded
  // before is completed, never replaced. A result the database cannot take is kept for
  // ResumeSettlements. The feed's Result and the operator's settle both come here.
  ResultSettlement SettleResult(const std::string& game, const store::ResultRecord& result);

  // A Result the database could not record: written to the journal (when one is set)
  // before anything else, kept in memory, and recorded by the next ResumeSettlements, of
  // this process or, after a restart or a takeover, of the next one.
  void KeepUnrecorded(const std::string& game, const store::ResultRecord& result);
  // The journal file of KeepUnrecorded; "" (the default) keeps them in memory only. Set
  // before the first ResumeSettlements, which reads the file.
  void SetJournal(std::string path);

  // Records the results kept above (and, on its first run, those of the journal), then completes
  // every game whose result is recorded but not yet settled, and every cancelled game not yet
  // refunded in full, with one log line per game. Run at start, when the database connects, and by
  // the retry loop.
  void ResumeSettlements();

  // Lists the members with bets of `game` not yet listed (by member id), marks their bets
  // listed ("1"), draws the table of their stakes and posts it as a picture. Once the
  // game's result is recorded the picture marks the winning sides, ends each row in the
  // member's result of the game and carries the result as its caption. Returns the
  // rows handed to the picture; none when nothing was posted (no game, no open bets, a
  // failed listing or status statement).
  // The picture is only queued here (PublishResultPicture): it is drawn on the outbound
  // queue's sending thread, so the caller (the game's lifecycle) never waits for it.
  std::vector<TableRow> PostResultTable(const std::string& game);

  // How the table's pages are drawn (DrawResultPages when unset): a seam for tests and
  // benches. Set before the first PostResultTable.
  void SetPageDrawer(PageDrawer draw) { draw_pages_ = std::move(draw); }

 private:
  SettlementSummary SettleRecordedLocked(const std::string& game);
  SettlementSummary RefundCancelledLocked(const std::string& game);

  store::Catalogue& catalogue_;
  const base::Settings& settings_;
  base::OperatorLog& log_;
  telegram::OutboundQueue& outbound_;
  base::Metrics* const metrics_;
  PageDrawer draw_pages_;  // set before use, then only read

  // One settlement pass at a time (the feed thread, the retry loop, the operator).
  std::mutex settle_mutex_;
  // Guards unrecorded_; taken alone or inside settle_mutex_, never the other way round.
  std::mutex pending_mutex_;
  std::vector<std::pair<std::string, store::ResultRecord>> unrecorded_;  // by pending_mutex_
  store::ResultJournal journal_;
  bool journal_read_ = false;  // by settle_mutex_
};

}  // namespace tablebot::settlement
