#include "settlement/settlement.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "base/text_tools.h"
#include "core/payout.h"
#include "core/result_codes.h"
#include "core/sides.h"
#include "settlement/member_table.h"
#include "settlement/result_caption.h"
#include "settlement/result_picture.h"

namespace tablebot::settlement {

std::optional<std::string> BookedSideFor(const std::string& result_side) {
  const std::optional<core::Side> side = core::SideOfResultName(result_side);
  if (!side) return std::nullopt;
  return std::string(core::InfoOf(*side).fangwei);
}

store::ResultRecord ResultRecordOf(const std::string& codes, bool banker_third_card) {
  store::ResultRecord record;
  record.codes = codes;
  for (const std::string& code : core::ResultCodes(codes)) {
    const std::optional<core::Side> side = core::SideOfResultCode(code);
    if (!side) continue;
    const std::string name(core::InfoOf(*side).result_name);
    switch (*side) {
      case core::Side::kBanker:
      case core::Side::kPlayer:
        record.main_side = name;
        break;
      case core::Side::kTie:
        record.tie = name;
        break;
      case core::Side::kBankerPair:
        record.banker_pair = name;
        break;
      case core::Side::kPlayerPair:
        record.player_pair = name;
        break;
      case core::Side::kLuckySix:
        record.lucky_six = name;
        break;
    }
  }
  record.lucky_six_three_cards = banker_third_card && !record.lucky_six.empty();
  return record;
}

Settlement::Settlement(store::Catalogue& catalogue, const base::Settings& settings,
                       base::OperatorLog& log, telegram::OutboundQueue& outbound,
                       base::Metrics* metrics)
    : catalogue_(catalogue),
      settings_(settings),
      log_(log),
      outbound_(outbound),
      metrics_(metrics) {}

SettleCounts Settlement::SettleSide(const std::string& game, const std::string& result_side,
                                    bool three_cards) {
  SettleCounts counts;
  const std::optional<std::string> booked_side = BookedSideFor(result_side);
  if (!booked_side) {
    log_.AppendLog(base::LogLevel::kWarn,
                   "settlement: unknown result side \"" + result_side + "\"; nothing paid");
    return counts;
  }
  if (game.empty()) return counts;

  // Listed once: a bet booked after this listing is not part of this settlement.
  const std::optional<std::vector<store::BetRow>> rows =
      catalogue_.ListBetsOnSide(game, *booked_side);
  if (!rows) return counts;
  counts.listed = true;
  const bool lucky_six = core::SideOfResultName(result_side) == core::Side::kLuckySix;

  // Paid together, a chunk of bets per transaction: each bet is still marked, credited
  // and caused once.
  std::vector<store::PayoutOrder> orders;
  orders.reserve(rows->size());
  for (const store::BetRow& row : *rows) {
    const std::optional<core::Odds> booked = core::Odds::Parse(row.peilv);
    const std::optional<int32_t> winnings =
        booked ? core::Winnings(row.jine, core::PayingOdds(*booked, lucky_six, three_cards))
               : std::nullopt;
    if (!winnings) {
      log_.AppendLog(base::LogLevel::kWarn, "settlement: game " + game + ", bet " +
                                                std::to_string(row.id) + " on " + *booked_side +
                                                ": payout of " + std::to_string(row.jine) + " at " +
                                                row.peilv + " is out of range; left unpaid");
      ++counts.failed;
      continue;
    }
    orders.push_back({row.id, row.userid, core::Credit(row.jine, *winnings), *winnings});
  }
  const store::PayBatch batch = catalogue_.PayBets(orders, game);
  std::string failed_bets;
  for (size_t i = 0; i < orders.size(); ++i) {
    switch (batch.outcomes[i]) {
      case store::PayOutcome::kPaid:
        ++counts.paid;
        counts.credited += orders[i].credit.units();
        if (metrics_ != nullptr) metrics_->BetPaid(orders[i].credit.units());
        break;
      case store::PayOutcome::kAlreadyPaid:
        ++counts.already_paid;
        break;
      case store::PayOutcome::kFailed:
        ++counts.failed;
        failed_bets += (failed_bets.empty() ? "" : ", ") + std::to_string(orders[i].bet_id);
        break;
    }
  }
  // A takeover is logged by the fence; the next holder pays them.
  if (!failed_bets.empty() && !batch.fenced) {
    log_.AppendLog(base::LogLevel::kError,
                   "payout of bets " + failed_bets +
                       " rolled back (the settlement retry pays them): " + batch.reason);
  }
  return counts;
}

bool Settlement::RaiseLuckySixOdds(const std::string& game) {
  const int attempts = std::max(settings_.behaviour.send_attempts, 1);
  const int pause_ms = std::max(settings_.behaviour.retry_pause_ms, 0);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (catalogue_.SetGameOdds(game, std::string(core::InfoOf(core::Side::kLuckySix).fangwei))) {
      return true;
    }
    if (attempt < attempts) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  log_.AppendLog(base::LogLevel::kError, "settlement: game " + game +
                                             ": lucky-6 odds could not be raised to 20 after " +
                                             std::to_string(attempts) + " attempts");
  return false;
}

ResultSettlement Settlement::SettleResult(const std::string& game,
                                          const store::ResultRecord& result) {
  ResultSettlement outcome;
  outcome.recorded = catalogue_.RecordResult(game, result);
  switch (outcome.recorded) {
    case store::RecordOutcome::kRecorded:
    case store::RecordOutcome::kAlreadyRecorded:
      outcome.summary = SettleRecorded(game);
      break;
    case store::RecordOutcome::kFailed:
      KeepUnrecorded(game, result);
      break;
    case store::RecordOutcome::kCancelled:
    case store::RecordOutcome::kUnknownGame:
      break;
  }
  return outcome;
}

SettlementSummary Settlement::SettleRecorded(const std::string& game) {
  std::lock_guard lock(settle_mutex_);
  return SettleRecordedLocked(game);
}

SettlementSummary Settlement::SettleRecordedLocked(const std::string& game) {
  SettlementSummary summary;
  const base::Outcome<store::StoredGame> stored = catalogue_.ReadGame(game);
  if (!stored) {
    summary.why = "its record could not be read: " + stored.error().reason;
    return summary;
  }
  if (!stored->found) return summary;
  if (stored->state == store::kGameSettled) {
    summary.complete = true;
    return summary;
  }
  if (stored->state != store::kGameResult) return summary;

  bool complete = true;
  for (const std::string& code : core::ResultCodes(stored->codes)) {
    const std::optional<core::Side> side = core::SideOfResultCode(code);
    if (!side) continue;
    // When the lucky-6 odds could not be raised the bets stay unpaid (logged): paid now at
    // the booked odds they could never be corrected.
    if (*side == core::Side::kLuckySix && stored->lucky_six_three_cards &&
        !RaiseLuckySixOdds(game)) {
      complete = false;
      continue;
    }
    const SettleCounts counts = SettleSide(game, std::string(core::InfoOf(*side).result_name),
                                           stored->lucky_six_three_cards);
    summary.paid += counts.paid;
    summary.credited += counts.credited;
    if (!counts.listed || counts.failed > 0) complete = false;
  }
  summary.complete = complete && catalogue_.MarkSettled(game);
  // Counted once: a settled game returns above on any later pass.
  if (summary.complete && metrics_ != nullptr) metrics_->GameSettled();
  return summary;
}

SettlementSummary Settlement::RefundCancelled(const std::string& game) {
  std::lock_guard lock(settle_mutex_);
  return RefundCancelledLocked(game);
}

SettlementSummary Settlement::RefundCancelledLocked(const std::string& game) {
  SettlementSummary summary;
  const base::Outcome<std::vector<store::BetRow>> bets = catalogue_.ListGameBets(game);
  if (!bets) {
    summary.why = "its bets could not be listed: " + bets.error().reason;
    return summary;
  }
  bool complete = true;
  for (const store::BetRow& bet : *bets) {
    if (bet.peifu) continue;
    switch (catalogue_.RefundBet(bet.id, bet.userid, bet.jine, game)) {
      case store::PayOutcome::kPaid:
        ++summary.paid;
        summary.credited += bet.jine;
        if (metrics_ != nullptr) metrics_->StakeRefunded(bet.jine);
        break;
      case store::PayOutcome::kAlreadyPaid:
        break;
      case store::PayOutcome::kFailed:  // rolled back and logged by the catalogue
        complete = false;
        break;
    }
  }
  summary.complete = complete;
  return summary;
}

void Settlement::KeepUnrecorded(const std::string& game, const store::ResultRecord& result) {
  std::lock_guard lock(pending_mutex_);
  for (const auto& [kept, _] : unrecorded_) {
    if (kept == game) return;
  }
  if (!journal_.Append(game, result)) {
    log_.AppendLog(base::LogLevel::kError, "settlement: result of game " + game + " (" +
                                               result.codes + ") could not be written to " +
                                               journal_.path() +
                                               "; kept in memory only until it is recorded");
  }
  unrecorded_.emplace_back(game, result);
}

void Settlement::SetJournal(std::string path) { journal_.SetPath(std::move(path)); }

void Settlement::ResumeSettlements() {
  std::lock_guard lock(settle_mutex_);
  std::vector<std::pair<std::string, store::ResultRecord>> unrecorded;
  {
    std::lock_guard pending(pending_mutex_);
    unrecorded.swap(unrecorded_);
  }
  // The results an earlier run (or the instance this one took over from) kept, once.
  const bool journal_was_read = journal_read_;
  if (!journal_read_) {
    journal_read_ = true;
    for (auto& [game, result] : journal_.Read()) {
      const bool known = std::any_of(unrecorded.begin(), unrecorded.end(),
                                     [&](const auto& kept) { return kept.first == game; });
      if (known) continue;
      log_.AppendLog("settlement: result of game " + game + " (" + result.codes +
                     ") found in the journal; recording it");
      unrecorded.emplace_back(game, std::move(result));
    }
  }
  const bool had_unrecorded = !unrecorded.empty();
  for (auto& [game, result] : unrecorded) {
    const store::RecordOutcome outcome = catalogue_.RecordResult(game, result);
    if (outcome == store::RecordOutcome::kFailed) {
      std::lock_guard pending(pending_mutex_);
      unrecorded_.emplace_back(game, result);  // in the journal already
      continue;
    }
    if (outcome == store::RecordOutcome::kRecorded) {
      log_.AppendLog("settlement: result of game " + game + " (" + result.codes +
                     ") recorded now that the database answers");
    }
  }
  if (had_unrecorded || !journal_was_read) {
    // Under the lock KeepUnrecorded appends under, so no result it adds meanwhile is lost.
    std::lock_guard pending(pending_mutex_);
    if (!journal_.Replace(unrecorded_)) {
      log_.AppendLog(base::LogLevel::kWarn,
                     "settlement: the journal " + journal_.path() + " could not be rewritten");
    }
  }
  // Games this pass could not complete, for the "settlement stuck" alert.
  int64_t incomplete = 0;
  const base::Outcome<std::vector<std::string>> cancelled = catalogue_.GamesAwaitingRefund();
  if (!cancelled) {
    log_.AppendLog(base::LogLevel::kWarn, "settlement: cancelled games could not be listed (" +
                                              cancelled.error().reason +
                                              "); tried again at the next pass");
  } else {
    for (const std::string& game : *cancelled) {
      const SettlementSummary summary = RefundCancelledLocked(game);
      if (!summary.complete) ++incomplete;
      log_.AppendLog(
          "settlement: cancelled game " + game + " resumed: " + std::to_string(summary.paid) +
          " stakes refunded, " + std::to_string(summary.credited) + " credited" +
          (summary.complete ? "" : "; still incomplete, will retry" + WhyIncomplete(summary)));
    }
  }
  const base::Outcome<std::vector<std::string>> games = catalogue_.GamesAwaitingSettlement();
  if (!games) {
    log_.AppendLog(base::LogLevel::kWarn,
                   "settlement: games awaiting payment could not be listed (" +
                       games.error().reason + "); tried again at the next pass");
    return;
  }
  for (const std::string& game : *games) {
    const SettlementSummary summary = SettleRecordedLocked(game);
    if (!summary.complete) ++incomplete;
    log_.AppendLog("settlement: game " + game + " resumed: " + std::to_string(summary.paid) +
                   " bets paid, " + std::to_string(summary.credited) + " credited" +
                   (summary.complete ? "; settled"
                                     : "; still incomplete, will retry" + WhyIncomplete(summary)));
  }
  if (metrics_ != nullptr) {
    std::lock_guard pending(pending_mutex_);
    metrics_->SetSettlementsPending(incomplete + static_cast<int64_t>(unrecorded_.size()));
  }
}

std::vector<TableRow> Settlement::PostResultTable(const std::string& game) {
  if (game.empty()) return {};
  const base::Outcome<std::vector<store::BetRow>> bets = catalogue_.ListGameBets(game);
  if (!bets) {
    log_.AppendLog(base::LogLevel::kError, "member table of game " + game +
                                               ": its bets could not be read (" +
                                               bets.error().reason + "); no table posted");
    return {};
  }

  // The members with bets not yet listed, in the order of their first such bet.
  std::vector<std::string> members;
  std::set<std::string> seen;
  for (const store::BetRow& bet : *bets) {
    if (bet.zhuangtai == "0" && seen.insert(bet.userid).second) members.push_back(bet.userid);
  }
  if (members.empty()) return {};  // no open bets: nothing is posted
  for (const std::string& member : members) {
    // Marked as listed, so a Result handled again lists only what was booked since.
    if (!catalogue_.MarkMemberBetsListed(game, member)) {
      log_.AppendLog(base::LogLevel::kError, "member table of game " + game +
                                                 ": bet status could not be set; no table posted");
      return {};
    }
  }
  // Read after the payouts (the result table follows the settlement), so the rows show
  // what was paid. Without a recorded result the table is the stakes alone.
  const base::Outcome<store::StoredGame> stored = catalogue_.ReadGame(game);
  if (!stored) {
    log_.AppendLog(base::LogLevel::kWarn,
                   "member table of game " + game + ": its result could not be read (" +
                       stored.error().reason + "); the table shows the stakes alone");
  }
  std::optional<WonSides> won;
  std::string caption;
  if (stored && stored->found && !stored->codes.empty()) {
    caption = ResultCaption(game, stored->codes, stored->banker_cards, stored->player_cards);
    if (!caption.empty()) won = WonSidesOf(stored->codes);
  }
  std::vector<TableRow> rows = BuildMemberTable(game, members, *bets, won);
  // Only kQueued goes on; an unsafe name is logged where it is found, and the rows are the
  // table's whether or not its picture is posted.
  static_cast<void>(PublishResultPicture(game, rows, settings_, outbound_, log_,
                                         won ? WinningColumnsOf(*won) : WinningColumns{}, caption,
                                         draw_pages_));
  return rows;
}

}  // namespace tablebot::settlement
