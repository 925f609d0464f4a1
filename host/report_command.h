// `tablebot --report day [YYYY-MM-DD] [--csv]`: the day's report as the admin chat's 报表
// gives it (default today, in the group's time zone), or its per-member rows as CSV for a
// spreadsheet. Reads only; safe beside a serving instance. Exit 0 printed, 2 could not run
// (bad words, settings or database).
#pragma once

#include <string>
#include <vector>

namespace tablebot::host {

int RunReportCommand(const std::string& config_path, const std::vector<std::string>& words);

}  // namespace tablebot::host
