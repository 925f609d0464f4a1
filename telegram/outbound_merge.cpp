#include "telegram/outbound_merge.h"

#include <map>

#include "base/message_texts.h"
#include "base/text_tools.h"

namespace tablebot::telegram {
namespace {

// A member's line: the mention links the name to the member, so the group sees whose bet
// it is without a reply to each message.
std::string MemberLine(const std::string& member_id, const std::string& name,
                       const std::string& stakes, int64_t balance) {
  return "<a href=\"tg://user?id=" + base::EscapeHtml(member_id) + "\">" +
         base::EscapeHtml(name.empty() ? member_id : name) + "</a> " + stakes + " 余额：<strong>" +
         std::to_string(balance) + "</strong>";
}

}  // namespace

size_t Utf16Units(std::string_view utf8) {
  size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

std::string MergedConfirmationText(const std::string& game,
                                   const std::vector<const OutboundMessage*>& messages) {
  // One line per member in the order of their first booking; a later booking adds its
  // stakes and replaces the balance, which is always the one after the latest debit.
  struct Line {
    std::string name;
    std::string stakes;
    int64_t balance = 0;
  };
  std::vector<std::string> order;
  std::map<std::string, Line> lines;
  for (const OutboundMessage* m : messages) {
    auto [it, inserted] = lines.try_emplace(m->member_id);
    if (inserted) {
      order.push_back(m->member_id);
      it->second.name = m->member_name;
    } else {
      it->second.stakes += "，";
    }
    it->second.stakes += m->merge_text;
    it->second.balance = m->balance;
  }
  std::string text = std::string("<strong>") + base::texts::kConfirmationSuccess + "第" +
                     base::EscapeHtml(game) + "局</strong>";
  for (const std::string& member : order) {
    const Line& line = lines[member];
    text += "\r\n" + MemberLine(member, line.name, line.stakes, line.balance);
  }
  return text;
}

std::string MergedRefusalText(const std::vector<const OutboundMessage*>& messages) {
  std::string text;
  for (const OutboundMessage* m : messages) {
    if (!text.empty()) text += "\r\n\r\n";
    text += m->merge_text;
  }
  return text;
}

}  // namespace tablebot::telegram
