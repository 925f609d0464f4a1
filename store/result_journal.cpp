#include "store/result_journal.h"

#include <optional>

namespace tablebot::store {
namespace {

constexpr char kVersion[] = "r1";

JournalRecord RecordOf(const std::string& game, const ResultRecord& r) {
  return {kVersion,    game,          r.codes,
          r.main_side, r.tie,         r.banker_pair,
          r.lucky_six, r.player_pair, r.lucky_six_three_cards ? "1" : "0"};
}

std::optional<KeptResult> ResultOf(const JournalRecord& f) {
  if (f.size() != 9 || f[0] != kVersion) return std::nullopt;
  if (f[1].empty() || (f[8] != "0" && f[8] != "1")) return std::nullopt;
  return KeptResult{f[1], ResultRecord{f[2], f[3], f[4], f[5], f[6], f[7], f[8] == "1"}};
}

}  // namespace

std::string JournalLine(const std::string& game, const ResultRecord& result) {
  return JournalRecordLine(RecordOf(game, result));
}

std::optional<KeptResult> ParseJournalLine(const std::string& line) {
  const std::optional<JournalRecord> record = ParseJournalRecord(line);
  return record ? ResultOf(*record) : std::nullopt;
}

bool ResultJournal::Append(const std::string& game, const ResultRecord& result) {
  return lines_.Append({RecordOf(game, result)});
}

std::vector<KeptResult> ResultJournal::Read() const {
  std::vector<KeptResult> kept;
  for (const JournalRecord& record : lines_.Read()) {
    if (auto result = ResultOf(record)) kept.push_back(std::move(*result));
  }
  return kept;
}

bool ResultJournal::Replace(const std::vector<KeptResult>& remaining) {
  std::vector<JournalRecord> records;
  for (const auto& [game, result] : remaining) records.push_back(RecordOf(game, result));
  return lines_.Replace(records);
}

}  // namespace tablebot::store
