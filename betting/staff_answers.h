// The staff desk's answers as text: what the admin chat reads after each word, what
// `--repair member show|find` and `--report day` print, and the member's line in the group.
// Every time is shown in the group's time zone. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/group_clock.h"
#include "betting/staff_words.h"
#include "store/catalogue.h"
#include "store/staff_reads.h"

namespace tablebot::betting {

// 上分/下分's answer; `name` is the member's last-seen name ("" when never seen).
std::string MoveAnswer(const StaffWord& word, const store::StaffMoveResult& result,
                       const std::string& name);
// 查's answer (plain text).
std::string CardAnswer(const store::MemberCard& card, const base::GroupClock& clock);
// 找's answer.
std::string FoundAnswer(const std::string& text, const std::vector<store::FoundMember>& found);
// 报表's answer for `day` ("YYYY-MM-DD").
std::string ReportAnswer(const std::string& day, const base::GroupClock& clock,
                         const store::DayReport& report);
// The report's per-member rows as CSV (a header line, then one line per member).
std::string ReportCsv(const std::string& day, const store::DayReport& report);
// 帮助's answer.
std::string HelpAnswer(int64_t max_amount);
// The member's line in the group (HTML; the name is escaped): a credit or debit done.
std::string MemberToldText(bool debit, const std::string& member_id, const std::string& name,
                           const std::string& amount, const std::string& balance);

// A value for one CSV field: quoted when it holds a comma, quote or line break, and a
// leading "=", "+", "-" or "@" of a text kept from being read as a spreadsheet formula.
std::string CsvField(const std::string& value);

}  // namespace tablebot::betting
