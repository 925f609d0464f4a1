#include "betting/staff_answers.h"

#include <algorithm>

#include "base/message_texts.h"
#include "base/staff_texts.h"
#include "base/text_tools.h"
#include "core/sides.h"

namespace tablebot::betting {

namespace {

constexpr size_t kTopMembers = 10;

std::string SideName(const std::string& fangwei) {
  const std::optional<core::Side> side = core::SideOfFangwei(fangwei);
  return side ? std::string(core::InfoOf(*side).result_name) : fangwei;
}

std::string BetOutcome(const store::CardBet& bet) {
  if (bet.game_state == store::kGameCancelled) return "已退回";
  if (bet.payout) return "派彩 " + std::to_string(*bet.payout);
  if (bet.game_state == store::kGameSettled || bet.game_state == store::kGameResult) {
    return "未中";
  }
  return "未开奖";
}

std::string BetLine(const store::CardBet& bet, const base::GroupClock& clock) {
  return clock.LocalTimeText(bet.at) + " 第" + bet.game + "局 " + SideName(bet.side) + " " +
         std::to_string(bet.stake) + " " + BetOutcome(bet);
}

std::string NameOrDash(const std::string& name) { return name.empty() ? "（未知名字）" : name; }

}  // namespace

std::string MoveAnswer(const StaffWord& word, const store::StaffMoveResult& result,
                       const std::string& name) {
  const bool debit = word.kind == StaffWordKind::kDebit;
  std::string answer;
  switch (result.outcome) {
    case store::StaffMoveOutcome::kDone:
      answer = base::FillText(debit ? base::texts::kStaffDebitDone : base::texts::kStaffCreditDone,
                              {{"member", word.member_id},
                               {"name", name},
                               {"amount", word.amount},
                               {"balance", result.balance},
                               {"ledger", std::to_string(result.ledger_id)}});
      break;
    case store::StaffMoveOutcome::kShort:
      answer = base::FillText(base::texts::kStaffDebitShort, {{"member", word.member_id},
                                                              {"name", name},
                                                              {"balance", result.balance},
                                                              {"amount", word.amount}});
      break;
    case store::StaffMoveOutcome::kNoMember:
      answer = base::FillText(base::texts::kStaffNoMember, {{"member", word.member_id}});
      break;
    case store::StaffMoveOutcome::kFailed:
      return base::texts::kStaffMoveFailed;
  }
  if (result.repeated) answer += base::texts::kStaffRepeatedNote;
  return answer;
}

std::string CardAnswer(const store::MemberCard& card, const base::GroupClock& clock) {
  if (!card.exists && card.name.empty() && card.ledger.empty()) {
    return base::FillText(base::texts::kStaffNoMember, {{"member", card.member_id}});
  }
  std::string out = "会员：" + card.member_id + " " + NameOrDash(card.name) + "\n余额：" +
                    (card.exists ? card.balance : std::string("（无账户）")) + "\n";
  out += "本局未开奖注单：";
  if (card.open_bets.empty()) out += "无";
  for (const store::CardBet& bet : card.open_bets) {
    out += "\n  " + SideName(bet.side) + " " + std::to_string(bet.stake);
  }
  out += "\n最近账目（时间 原因 金额 余额）：";
  if (card.ledger.empty()) out += "无";
  for (const store::LedgerLine& line : card.ledger) {
    out += "\n  " + clock.LocalTimeText(line.at) + " " + line.cause + " " + line.amount + " " +
           line.balance_after;
  }
  out += "\n最近投注：";
  if (card.recent_bets.empty()) out += "无";
  for (const store::CardBet& bet : card.recent_bets) out += "\n  " + BetLine(bet, clock);
  return out;
}

std::string FoundAnswer(const std::string& text, const std::vector<store::FoundMember>& found) {
  if (found.empty()) return base::FillText(base::texts::kStaffNoneFound, {{"text", text}});
  std::string out = "找到 " + std::to_string(found.size()) + " 个会员（ID 名字 余额）：";
  for (const store::FoundMember& m : found) {
    out += "\n" + m.member_id + " " + m.name + " " +
           (m.balance.empty() ? std::string("（无账户）") : m.balance);
  }
  return out;
}

std::string ReportAnswer(const std::string& day, const base::GroupClock& clock,
                         const store::DayReport& report) {
  std::string out = "【" + day + " 报表】";
  if (!clock.zone_name().empty()) out += "（" + clock.zone_name() + "）";
  out += "\n局数：" + std::to_string(report.games) + "\n注数：" + std::to_string(report.bets) +
         "\n流水：" + report.turnover + "\n派彩：" + report.paid + "\n公司输赢：" + report.house;
  out += "\n后台上下分：";
  if (report.staff.empty()) out += "无";
  for (const store::StaffDayTotal& s : report.staff) {
    out += "\n  " + s.staff_id + " 上分" + std::to_string(s.credits) + "笔 " + s.credited +
           "，下分" + std::to_string(s.debits) + "笔 " + s.debited;
  }
  // Members come largest win first; the losers are read from the end.
  out += "\n赢最多：";
  size_t shown = 0;
  for (const store::MemberDay& m : report.members) {
    if (shown == kTopMembers || m.net.starts_with("-") ||
        m.net.find_first_not_of("0.") == std::string::npos) {
      break;
    }
    out += "\n  " + m.member_id + " " + NameOrDash(m.name) + " +" + m.net;
    ++shown;
  }
  if (shown == 0) out += "无";
  out += "\n输最多：";
  shown = 0;
  for (auto m = report.members.rbegin(); m != report.members.rend() && shown < kTopMembers; ++m) {
    if (!m->net.starts_with("-")) break;
    out += "\n  " + m->member_id + " " + NameOrDash(m->name) + " " + m->net;
    ++shown;
  }
  if (shown == 0) out += "无";
  return out;
}

std::string CsvField(const std::string& value) {
  std::string text = value;
  if (!text.empty() &&
      (text[0] == '=' || text[0] == '+' || text[0] == '@' ||
       (text[0] == '-' && text.find_first_not_of("-0123456789.") != std::string::npos))) {
    text.insert(0, "'");
  }
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  return "\"" + base::ReplaceAll(text, "\"", "\"\"") + "\"";
}

std::string ReportCsv(const std::string& day, const store::DayReport& report) {
  std::string out = "day,member_id,name,staked,paid,net\r\n";
  for (const store::MemberDay& m : report.members) {
    out += day + "," + CsvField(m.member_id) + "," + CsvField(m.name) + "," + m.staked + "," +
           m.paid + "," + m.net + "\r\n";
  }
  return out;
}

std::string HelpAnswer(int64_t max_amount) {
  return base::FillText(base::texts::kStaffHelp, {{"max", GroupedUnits(max_amount)}});
}

std::string MemberToldText(bool debit, const std::string& member_id, const std::string& name,
                           const std::string& amount, const std::string& balance) {
  const std::string mention = "<a href=\"tg://user?id=" + member_id + "\">" +
                              base::EscapeHtml(name.empty() ? member_id : name) + "</a>";
  return base::FillText(debit ? base::texts::kMemberDebited : base::texts::kMemberCredited,
                        {{"mention", mention}, {"amount", amount}, {"balance", balance}});
}

}  // namespace tablebot::betting
