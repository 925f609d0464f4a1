#include "host/repair_commands.h"

#include <atomic>
#include <chrono>

#include "base/text_tools.h"
#include "betting/staff_answers.h"
#include "core/result_codes.h"
#include "core/sides.h"
#include "host/road_command.h"
#include "settlement/settlement.h"
#include "store/staff_reads.h"

namespace tablebot::host {

namespace {

std::string JoinFrom(const std::vector<std::string>& words, size_t first) {
  std::string out;
  for (size_t i = first; i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

// A cause no other operator change has: the time and a counter of this process.
std::string OperatorCause(const std::string& what, const std::string& member) {
  static std::atomic<int64_t> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return "operator:" + what + ":" + member + ":" +
         std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) + ":" +
         std::to_string(counter.fetch_add(1));
}

// One line for the operator, and the same words as the outcome's reason.
base::Status Logged(App& app, base::ErrorKind kind, const std::string& line,
                    base::LogLevel level = base::LogLevel::kWarn) {
  app.log().AppendLog(level, line);
  return base::Fail(kind, line);
}

base::Status Settle(App& app, const std::string& game, std::string codes) {
  for (char& c : codes) {
    if (c == '/') c = ',';
  }
  if (!base::IsPlainGameNumber(game)) {
    return Logged(app, base::ErrorKind::kInvalid,
                  "settle refused: \"" + base::ForLogLine(game) + "\" is no game number");
  }
  const std::vector<std::string> list = core::ResultCodes(codes);
  for (const std::string& code : list) {
    if (!core::SideOfResultCode(code)) {
      return Logged(app, base::ErrorKind::kInvalid,
                    "settle refused: \"" + base::ForLogLine(code) +
                        "\" is not a result code (1 banker, 2 player, 3 tie, 4 banker "
                        "pair, 5 player pair, 6 lucky 6)");
    }
  }
  if (const std::string why = core::ContradictionIn(list); !why.empty()) {
    return Logged(app, base::ErrorKind::kInvalid, "settle refused: " + codes + ": " + why);
  }
  // The cards are not known here: lucky 6 is paid at its booked odds.
  const settlement::ResultSettlement settled =
      app.settlement().SettleResult(game, settlement::ResultRecordOf(codes, false));
  switch (settled.recorded) {
    case store::RecordOutcome::kRecorded:
    case store::RecordOutcome::kAlreadyRecorded:
      break;
    case store::RecordOutcome::kCancelled:
      return Logged(app, base::ErrorKind::kRefused,
                    "settle refused: game " + game + " is cancelled");
    case store::RecordOutcome::kUnknownGame:
      return Logged(app, base::ErrorKind::kRefused, "settle refused: game " + game + " is unknown");
    case store::RecordOutcome::kFailed:
      return Logged(
          app, base::ErrorKind::kUnavailable,
          "settle of game " + game + ": the database did not answer; it is settled once it does");
  }
  const base::Outcome<store::StoredGame> stored = app.catalogue().ReadGame(game);
  if (!stored) {
    app.log().AppendLog(base::LogLevel::kWarn, "settle of game " + game +
                                                   ": its recorded result could not be read "
                                                   "back to compare (" +
                                                   stored.error().reason + ")");
  } else if (stored->found && stored->codes != codes) {
    app.log().AppendLog(base::LogLevel::kWarn, "settle of game " + game + ": its result " +
                                                   stored->codes + " is already recorded; " +
                                                   codes + " ignored");
  }
  const settlement::SettlementSummary& summary = settled.summary;
  app.log().AppendLog("settle of game " + game + ": " + std::to_string(summary.paid) +
                      " bets paid, " + std::to_string(summary.credited) + " credited" +
                      (summary.complete
                           ? "; settled"
                           : "; incomplete, will retry" + settlement::WhyIncomplete(summary)));
  // The members' table of the game, as after a Result from the feed; bets already listed
  // are not listed again, so a repeated settle posts nothing.
  if (!summary.complete) {
    return base::Fail(base::ErrorKind::kFailed,
                      "settle of game " + game + ": incomplete, will retry");
  }
  app.settlement().PostResultTable(game);
  return base::Ok();
}

base::Status Status(App& app) {
  const std::string current = app.state().window.Get()->game;
  if (current.empty()) {
    app.log().AppendLog("status: no game open");
  } else if (const auto stakes = app.catalogue().ReadGameStakes(current, "")) {
    std::string line = "status: game " + current + " stakes";
    for (const core::SideInfo& side : core::kSides) {
      const auto found = stakes->on_side.find(std::string(side.fangwei));
      line += " " + std::string(side.result_name) + " " +
              std::to_string(found == stakes->on_side.end() ? 0 : found->second);
    }
    app.log().AppendLog(line);
  }
  const auto unsettled = app.catalogue().UnsettledGames();
  if (!unsettled) {
    return Logged(app, base::ErrorKind::kUnavailable,
                  "status: the database did not answer (" + unsettled.error().reason + ")",
                  base::LogLevel::kError);
  }
  for (const store::UnsettledGame& g : *unsettled) {
    if (g.game == current) continue;
    app.log().AppendLog("status: game " + g.game + " (" + g.state + ") has " +
                        std::to_string(g.bets) + " bets, " + std::to_string(g.stakes) +
                        " staked, not settled: settle GAME CODES or refund GAME");
  }
  return base::Ok();
}

// Each line of a staff answer as its own log line.
void LogLines(App& app, const std::string& text) {
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    app.log().AppendLog(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// What the admin chat's 查 answers.
base::Status ShowMember(App& app, const std::string& member) {
  if (member.find_first_not_of("0123456789") != std::string::npos) {
    return Logged(app, base::ErrorKind::kInvalid, "member show: the id is digits only",
                  base::LogLevel::kInfo);
  }
  // The open game as the store holds it: this process may not follow the table.
  std::string open_game = app.state().window.Get()->game;
  if (open_game.empty()) {
    const std::string latest = app.catalogue().LatestGameNumber();
    const auto stored = app.catalogue().ReadGame(latest);
    if (stored && stored->found && stored->state == store::kGameOpen) open_game = latest;
  }
  const auto card = store::StaffReads(app.database()).ReadMemberCard(member, open_game);
  if (!card) {
    return Logged(app, base::ErrorKind::kUnavailable,
                  "member show: the database did not answer (" + card.error().reason + ")",
                  base::LogLevel::kInfo);
  }
  if (!card->exists) {
    return Logged(app, base::ErrorKind::kRefused, "member " + member + ": no such member",
                  base::LogLevel::kInfo);
  }
  // The first line as scripts have read it, then what the admin chat's 查 shows.
  app.log().AppendLog("member " + member + ": balance " + card->balance);
  LogLines(app, betting::CardAnswer(*card, app.clock()));
  return base::Ok();
}

// What the admin chat's 找 answers.
base::Status FindMember(App& app, const std::string& text) {
  const auto found = store::StaffReads(app.database()).FindMembers(text);
  if (!found) {
    return Logged(app, base::ErrorKind::kUnavailable,
                  "member find: the database did not answer (" + found.error().reason + ")",
                  base::LogLevel::kInfo);
  }
  LogLines(app, betting::FoundAnswer(text, *found));
  return base::Ok();
}

base::Status Member(App& app, const std::vector<std::string>& words) {
  const std::string& action = words.size() > 1 ? words[1] : "";
  if (action == "show" && words.size() == 3) return ShowMember(app, words[2]);
  if (action == "find" && words.size() >= 3) return FindMember(app, JoinFrom(words, 2));
  if ((action != "add" && action != "credit" && action != "debit") || words.size() < 5 ||
      !IsPlainAmount(words[3])) {
    return Logged(app, base::ErrorKind::kInvalid,
                  "usage: member add|credit|debit ID AMOUNT REASON... (AMOUNT like 100 or 99.50) "
                  "or member show ID or member find TEXT...");
  }
  const std::string& member = words[2];
  const std::string reason = JoinFrom(words, 4);
  const std::string cause = OperatorCause(action, member);
  store::AdjustResult result;
  if (action == "add") {
    result = app.catalogue().AddMember(member, words[3], reason, cause);
  } else {
    const std::string signed_amount = action == "debit" ? "-" + words[3] : words[3];
    result = app.catalogue().AdjustBalance(member, signed_amount, reason, cause);
  }
  switch (result.outcome) {
    case store::AdjustOutcome::kDone:
      app.log().AppendLog("member " + action + " " + member + " " + words[3] + ": done (" + reason +
                          ")");
      return base::Ok();
    case store::AdjustOutcome::kNoMember:
      return Logged(app, base::ErrorKind::kRefused,
                    "member " + action + " refused: no member " + member);
    case store::AdjustOutcome::kMemberExists:
      return Logged(app, base::ErrorKind::kRefused,
                    "member add refused: member " + member + " exists");
    case store::AdjustOutcome::kNotEnoughBalance:
      return Logged(app, base::ErrorKind::kRefused,
                    "member debit refused: the balance of " + member + " is lower");
    case store::AdjustOutcome::kAlreadyDone:
      app.log().AppendLog("member " + action + " " + member + " " + words[3] +
                          ": already done earlier (" + cause + ")");
      return base::Ok();
    case store::AdjustOutcome::kFailed:
      break;
  }
  return Logged(app, base::ErrorKind::kFailed,
                "member " + action + " failed: the database did not answer",
                base::LogLevel::kError);
}

}  // namespace

bool IsPlainAmount(const std::string& text) {
  const size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  const std::string cents = dot == std::string::npos ? "" : text.substr(dot + 1);
  auto digits = [](const std::string& s) {
    return s.find_first_not_of("0123456789") == std::string::npos;
  };
  if (whole.empty() || whole.size() > 12 || !digits(whole) || !digits(cents)) return false;
  if (dot != std::string::npos && (cents.empty() || cents.size() > 2)) return false;
  return text.find_first_not_of("0.") != std::string::npos;  // above 0
}

std::vector<std::string> SplitWords(const std::string& line) { return base::SplitAtBlanks(line); }

std::optional<base::Status> RunRepair(App& app, const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  const std::string& word = words[0];
  if (word == "settle") {
    if (words.size() == 3) return Settle(app, words[1], words[2]);
    return Logged(app, base::ErrorKind::kInvalid,
                  "usage: settle GAME CODES (e.g. settle G1001 1,4)");
  }
  if (word == "refund") {
    if (words.size() == 2 && base::IsPlainGameNumber(words[1])) {
      if (app.lifecycle().CancelGame(words[1])) return base::Ok();
      // Run again for a game already refunded: the work is done, which a script may rely on.
      const auto stored = app.catalogue().ReadGame(words[1]);
      if (!stored) return stored.error();
      if (stored->found && stored->state == store::kGameCancelled) return base::Ok();
      return base::Fail(
          base::ErrorKind::kRefused,
          stored->found ? "game " + words[1] + " cannot be refunded: its state is " + stored->state
                        : "game " + words[1] + " is unknown");
    }
    return Logged(app, base::ErrorKind::kInvalid, "usage: refund GAME");
  }
  if (word == "status" && words.size() == 1) return Status(app);
  if (word == "road" && words.size() <= 2) {
    std::optional<int64_t> shoe;
    if (words.size() == 2 && !(shoe = ParseShoe(words[1]))) {
      return Logged(app, base::ErrorKind::kInvalid, "usage: road [SHOE]");
    }
    const auto lines = RoadLines(app.catalogue(), shoe);
    if (!lines) return lines.error();
    for (const std::string& line : *lines) app.log().AppendLog(line);
    return base::Ok();
  }
  if (word == "member") return Member(app, words);
  if (word == "audit" && words.size() == 1) {
    const store::AuditReport report = app.RunAudit();
    if (report.Holds()) return base::Ok();
    if (!report.ran) return base::Fail(base::ErrorKind::kUnavailable, report.reason);
    return base::Fail(base::ErrorKind::kFailed, std::to_string(report.problems.size()) +
                                                    " problems: " + report.problems.front());
  }
  return std::nullopt;
}

RepairOutcome RunRepairWord(App& app, const std::vector<std::string>& words) {
  const std::optional<base::Status> outcome = RunRepair(app, words);
  if (!outcome) return RepairOutcome::kNotARepairWord;
  return *outcome ? RepairOutcome::kDone : RepairOutcome::kNotDone;
}

bool RunRepairWords(App& app, const std::vector<std::string>& words) {
  return RunRepair(app, words).has_value();
}

}  // namespace tablebot::host
