// The staff's words in the admin chat, read from a message's text:
//
//   上分 ID AMOUNT [NOTE]   下分 ID AMOUNT [NOTE]   查 ID   找 TEXT   报表 [YYYY-MM-DD]   帮助
//
// Full-width digits and spaces read as ASCII, as in bets. A member id is ASCII digits only;
// an amount is digits with at most two decimals, above 0 and at most the cap. Anything
// else is refused with the reason, in the staff's words. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tablebot::betting {

enum class StaffWordKind { kCredit, kDebit, kShow, kFind, kReport, kHelp, kNotAWord };

struct StaffWord {
  StaffWordKind kind = StaffWordKind::kNotAWord;
  std::string member_id;  // credit, debit, show
  std::string amount;     // credit, debit: "100", "99.5" (as typed, ASCII)
  std::string note;       // credit, debit: the rest of the line, at most 255 bytes
  std::string text;       // find
  std::string day;        // report: "YYYY-MM-DD", "" for today
  // The staff's answer when the word is refused ("" when it is good): a filled text.
  std::string refusal;
};

// `max_amount`: the cap of one credit or debit, in whole units.
StaffWord ReadStaffWord(std::string_view message_text, int64_t max_amount);

// The cap written for the staff ("1,000,000").
std::string GroupedUnits(int64_t units);

}  // namespace tablebot::betting
