#include "host/repair_syntax.h"

#include "base/text_tools.h"
#include "core/result_codes.h"
#include "core/sides.h"
#include "host/repair_commands.h"
#include "settlement/settlement.h"

namespace tablebot::host {
namespace {

constexpr const char* kMemberUsage =
    "usage: member add|credit|debit ID AMOUNT REASON... (AMOUNT like 100 or 99.50), member "
    "show ID or member find TEXT...";

std::string SettleProblem(const std::vector<std::string>& words) {
  if (words.size() != 3) return "usage: settle GAME CODES (e.g. settle G1001 1,4)";
  if (!base::IsPlainGameNumber(words[1])) {
    return "settle: \"" + base::ForLogLine(words[1]) + "\" is no game number";
  }
  std::string codes = words[2];
  for (char& c : codes) {
    if (c == '/') c = ',';
  }
  const std::vector<std::string> list = core::ResultCodes(codes);
  if (list.empty()) return "settle: no result code in \"" + base::ForLogLine(words[2]) + "\"";
  for (const std::string& code : list) {
    if (!core::SideOfResultCode(code)) {
      return "settle: \"" + base::ForLogLine(code) + "\" is not a result code (" +
             ResultCodeList() + ")";
    }
  }
  if (const std::string why = core::ContradictionIn(list); !why.empty()) {
    return "settle: " + codes + ": " + why;
  }
  return "";
}

std::string MemberProblem(const std::vector<std::string>& words) {
  const std::string& action = words.size() > 1 ? words[1] : "";
  if (action == "show") return words.size() == 3 ? "" : kMemberUsage;
  // Looking a member up by name belongs to the member words as well.
  if (action == "find") return words.size() >= 3 ? "" : "usage: member find TEXT";
  if (action != "add" && action != "credit" && action != "debit") return kMemberUsage;
  if (words.size() < 5 || !IsPlainAmount(words[3])) return kMemberUsage;
  return "";
}

}  // namespace

std::string ResultCodeList() {
  std::string list;
  for (const core::SideInfo& side : core::kSides) {
    if (!list.empty()) list += ' ';
    list += std::string(side.result_code) + " " + std::string(side.result_name);
  }
  return list;
}

std::string RepairWordsProblem(const std::vector<std::string>& words) {
  const std::string word = words.empty() ? "" : words[0];
  if (word == "settle") return SettleProblem(words);
  if (word == "refund") {
    return words.size() == 2 && base::IsPlainGameNumber(words[1]) ? "" : "usage: refund GAME";
  }
  if (word == "status" || word == "audit") {
    return words.size() == 1 ? "" : "usage: " + word + " (no further words)";
  }
  if (word == "member") return MemberProblem(words);
  return "\"" + base::ForLogLine(word) +
         "\" is no repair word; one of: settle GAME CODES, refund GAME, status, audit, member "
         "add|credit|debit ID AMOUNT REASON..., member show ID, member find TEXT...";
}

}  // namespace tablebot::host
