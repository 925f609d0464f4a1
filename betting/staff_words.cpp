#include "betting/staff_words.h"

#include <vector>

#include "base/full_width.h"
#include "base/message_texts.h"
#include "base/staff_texts.h"
#include "base/text_tools.h"
#include "core/money.h"

namespace tablebot::betting {

namespace {

constexpr size_t kMostNoteBytes = 255;
constexpr size_t kMostMemberIdDigits = 19;

bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The rest of the line after `skip` words, blanks between words kept as single spaces.
std::string Rest(const std::vector<std::string>& words, size_t skip) {
  std::string out;
  for (size_t i = skip; i < words.size(); ++i) out += (out.empty() ? "" : " ") + words[i];
  return out;
}

// At most `bytes` bytes, never cutting a UTF-8 character in two.
std::string CutUtf8(std::string text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

bool IsDay(std::string_view day) {
  return day.size() == 10 && day[4] == '-' && day[7] == '-' && AllDigits(day.substr(0, 4)) &&
         AllDigits(day.substr(5, 2)) && AllDigits(day.substr(8, 2));
}

StaffWord Refused(StaffWordKind kind, std::string refusal) {
  StaffWord word;
  word.kind = kind;
  word.refusal = std::move(refusal);
  return word;
}

StaffWord ReadMove(StaffWordKind kind, const std::vector<std::string>& words, int64_t max_amount) {
  if (words.size() < 3) {
    return Refused(kind, base::FillText(base::texts::kStaffUsage,
                                        {{"usage", words[0] + " 会员ID 金额 [备注]"}}));
  }
  if (!AllDigits(words[1]) || words[1].size() > kMostMemberIdDigits) {
    return Refused(kind, base::texts::kStaffBadMemberId);
  }
  const std::string& amount = words[2];
  const std::optional<core::Money> money = core::Money::Parse(amount);
  // Money::Parse takes a sign; the staff's amount is digits and at most one point.
  if (!money || amount.find_first_not_of("0123456789.") != std::string::npos ||
      amount.front() == '.' || amount.back() == '.' || *money <= core::Money()) {
    return Refused(kind, base::texts::kStaffBadAmount);
  }
  if (*money > core::Money::FromUnits(max_amount)) {
    return Refused(kind, base::FillText(base::texts::kStaffAmountOverCap,
                                        {{"max", GroupedUnits(max_amount)}}));
  }
  StaffWord word;
  word.kind = kind;
  word.member_id = words[1];
  word.amount = money->ToDecimal();
  word.note = CutUtf8(Rest(words, 3), kMostNoteBytes);
  return word;
}

}  // namespace

std::string GroupedUnits(int64_t units) {
  std::string digits = std::to_string(units < 0 ? -units : units);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(i, ",");
  return units < 0 ? "-" + digits : digits;
}

StaffWord ReadStaffWord(std::string_view message_text, int64_t max_amount) {
  const std::vector<std::string> words = base::SplitAtBlanks(base::FoldFullWidth(message_text));
  if (words.empty()) return {};
  const std::string& head = words[0];
  if (head == "上分") return ReadMove(StaffWordKind::kCredit, words, max_amount);
  if (head == "下分") return ReadMove(StaffWordKind::kDebit, words, max_amount);
  if (head == "查") {
    if (words.size() != 2) {
      return Refused(StaffWordKind::kShow,
                     base::FillText(base::texts::kStaffUsage, {{"usage", "查 会员ID"}}));
    }
    if (!AllDigits(words[1]) || words[1].size() > kMostMemberIdDigits) {
      return Refused(StaffWordKind::kShow, base::texts::kStaffBadMemberId);
    }
    StaffWord word;
    word.kind = StaffWordKind::kShow;
    word.member_id = words[1];
    return word;
  }
  if (head == "找") {
    if (words.size() < 2) {
      return Refused(StaffWordKind::kFind,
                     base::FillText(base::texts::kStaffUsage, {{"usage", "找 名字"}}));
    }
    StaffWord word;
    word.kind = StaffWordKind::kFind;
    word.text = CutUtf8(Rest(words, 1), kMostNoteBytes);
    return word;
  }
  if (head == "报表") {
    if (words.size() > 2 || (words.size() == 2 && !IsDay(words[1]))) {
      return Refused(StaffWordKind::kReport, base::texts::kStaffBadDate);
    }
    StaffWord word;
    word.kind = StaffWordKind::kReport;
    if (words.size() == 2) word.day = words[1];
    return word;
  }
  if (head == "帮助" && words.size() == 1) {
    StaffWord word;
    word.kind = StaffWordKind::kHelp;
    return word;
  }
  return {};
}

}  // namespace tablebot::betting
