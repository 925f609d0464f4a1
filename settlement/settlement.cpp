#include "settlement/settlement.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "base/text_tools.h"
#include "betting/sides.h"
#include "settlement/result_picture.h"

namespace tablebot::settlement {

namespace {

constexpr const char* kMemberLineTemplate = "{名} {庄} {闲} {和} {庄对} {闲对} {幸运6} {输赢合计} ";
constexpr const char* kHeaderTail = " 庄 闲 和 庄对 闲对 幸运6 合计";

// The leading decimal number of a text, as atof reads it, but independent of the
// process's locale (the Qt application object sets LC_NUMERIC from the environment, and
// a comma locale would read "0.95" as 0). 0 when there is no number.
double LeadingNumber(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  while (begin != end && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
  if (begin != end && *begin == '+') ++begin;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
  if (ec != std::errc() || ptr == begin) return 0;
  return value;
}

}  // namespace

std::optional<std::string> BookedSideFor(const std::string& result_side) {
  const std::optional<betting::Side> side = betting::SideOfResultName(result_side);
  if (!side) return std::nullopt;
  return std::string(betting::InfoOf(*side).fangwei);
}

std::optional<int32_t> Winnings(int32_t stake, double odds) {
  const double w = std::trunc(static_cast<double>(stake) * odds);
  if (!std::isfinite(w) || w < std::numeric_limits<int32_t>::min() ||
      w > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(w);
}

Settlement::Settlement(store::Catalogue& catalogue, const base::Settings& settings,
                       base::OperatorLog& log, telegram::rg_bot8& bot)
    : catalogue_(catalogue), settings_(settings), log_(log), bot_(bot) {}

SettleCounts Settlement::SettleSide(const std::string& game, const std::string& result_side) {
  SettleCounts counts;
  const std::optional<std::string> booked = BookedSideFor(result_side);
  if (!booked) {
    log_.AppendLog("settlement: unknown result side \"" + result_side + "\"; nothing paid");
    return counts;
  }
  if (game.empty()) return counts;

  // Listed once: a bet booked after this listing is not part of this settlement.
  const std::optional<std::vector<store::BetRow>> rows = catalogue_.ListBetsOnSide(game, *booked);
  if (!rows) return counts;
  counts.listed = true;

  for (const store::BetRow& row : *rows) {
    const double odds = LeadingNumber(row.peilv);
    const std::optional<int32_t> winnings = Winnings(row.jine, odds);
    if (!winnings) {
      log_.AppendLog("settlement: game " + game + ", bet " + std::to_string(row.id) + " on " +
                     *booked + ": payout of " + std::to_string(row.jine) + " at " + row.peilv +
                     " is out of range; left unpaid");
      ++counts.failed;
      continue;
    }
    const double credit = static_cast<double>(row.jine) + *winnings;
    switch (catalogue_.PayBet(row.id, row.userid, credit, *winnings)) {
      case store::PayOutcome::kPaid:
        ++counts.paid;
        break;
      case store::PayOutcome::kAlreadyPaid:
        ++counts.already_paid;
        break;
      case store::PayOutcome::kFailed:  // rolled back and logged by the catalogue
        ++counts.failed;
        break;
    }
  }
  return counts;
}

bool Settlement::RaiseLuckySixOdds(const std::string& game) {
  const int attempts = std::max(settings_.behaviour.send_attempts, 1);
  const int pause_ms = std::max(settings_.behaviour.retry_pause_ms, 0);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (catalogue_.SetGameOdds(game,
                               std::string(betting::InfoOf(betting::Side::kLuckySix).fangwei))) {
      return true;
    }
    if (attempt < attempts) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  log_.AppendLog("settlement: game " + game + ": lucky-6 odds could not be raised to 20 after " +
                 std::to_string(attempts) + " attempts");
  return false;
}

std::string Settlement::MemberSummaryLine(const std::string& game, const std::string& name) {
  std::string line = base::ReplaceAll(kMemberLineTemplate, "{名}", name);
  int64_t sum = 0;
  for (const betting::SideInfo& column : betting::kSides) {
    const int32_t stake = catalogue_.SumNamedStakeOnSide(game, name, std::string(column.fangwei));
    sum += stake;
    line = base::ReplaceAll(line, column.table_column, std::to_string(stake));
  }
  return base::ReplaceAll(line, "{输赢合计}", std::to_string(sum));
}

std::string Settlement::PostResultTable(const std::string& game) {
  if (game.empty()) return "";
  const std::optional<std::vector<store::BetRow>> rows = catalogue_.ListOpenBets(game);
  if (!rows) return "";

  std::string body;
  std::set<std::string> listed;
  for (const store::BetRow& row : *rows) {
    if (!listed.insert(row.name).second) continue;
    // Marked as listed, so a Result handled again lists only what was booked since.
    if (!catalogue_.SetMemberBetStatus(game, row.name)) {
      log_.AppendLog("member table of game " + game +
                     ": bet status could not be set; no table posted");
      return "";
    }
    body += MemberSummaryLine(game, row.name);
    body += "\r\n";
  }
  if (body.empty()) return "";  // no open bets: nothing is posted

  std::string totals;
  int64_t grand_total = 0;
  for (const betting::SideInfo& column : betting::kSides) {
    const int32_t stake = catalogue_.SumGameStakeOnSide(game, std::string(column.fangwei));
    grand_total += stake;
    totals += " " + std::to_string(stake);
  }

  const std::string text = game + kHeaderTail + "\r\n" + body + "\r\n" + "总计人数" +
                           std::to_string(listed.size()) + "人" + totals + " " +
                           std::to_string(grand_total);
  PublishResultPicture(game, text, settings_, bot_, log_);
  return text;
}

}  // namespace tablebot::settlement
