#include "host/report_command.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "base/group_clock.h"
#include "base/operator_log.h"
#include "base/settings.h"
#include "betting/staff_answers.h"
#include "host/command_setup.h"
#include "host/exit_status.h"
#include "store/database.h"
#include "store/migrations.h"
#include "store/staff_reads.h"

namespace tablebot::host {

namespace {

struct ReportWords {
  std::string day;  // "" for today
  bool csv = false;
};

std::optional<ReportWords> ReadWords(const std::vector<std::string>& words) {
  if (words.empty() || words[0] != "day") return std::nullopt;
  ReportWords out;
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "--csv" && !out.csv) {
      out.csv = true;
    } else if (out.day.empty() && words[i].size() == 10 && words[i][4] == '-') {
      out.day = words[i];
    } else {
      return std::nullopt;
    }
  }
  return out;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int RunReportCommand(const std::string& config_path, const std::vector<std::string>& words) {
  const std::optional<ReportWords> asked = ReadWords(words);
  if (!asked) {
    std::fputs("tablebot: --report takes: day [YYYY-MM-DD] [--csv]\n", stderr);
    return kExitUsage;
  }
  const std::optional<base::Settings> settings = LoadCommandSettings(config_path);
  if (!settings) return kExitUsage;
  const base::Outcome<base::GroupClock> zone =
      base::GroupClock::ForZone(settings->behaviour.time_zone);
  if (!zone) {
    std::fprintf(stderr, "tablebot: %s\n", zone.error().reason.c_str());
    return kExitUsage;
  }
  const base::GroupClock& clock = *zone;
  const std::string day = asked->day.empty() ? clock.LocalDateText(NowSeconds()) : asked->day;
  const auto bounds = clock.DayBounds(day);
  if (!bounds) {
    std::fprintf(stderr, "tablebot: --report: %s is not a date (YYYY-MM-DD)\n", day.c_str());
    return kExitUsage;
  }
  base::OperatorLog log;
  LogCommandTo(log, *settings, stderr);
  store::Database db(log);
  if (db.ConnectPool(settings->database) <= 0) return kExitRuntimeFailure;
  if (!store::ApplyMigrations(db)) return kExitSchema;
  store::StaffReads reads(db);
  const auto report = reads.ReadDayReport(bounds->first, bounds->second);
  db.ClosePool();
  if (!report) {
    std::fprintf(stderr, "tablebot: --report: %s\n", report.error().reason.c_str());
    return kExitRuntimeFailure;
  }
  const std::string text = asked->csv ? betting::ReportCsv(day, *report)
                                      : betting::ReportAnswer(day, clock, *report) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return kExitOk;
}

}  // namespace tablebot::host
