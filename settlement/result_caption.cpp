#include "settlement/result_caption.h"

#include <optional>

#include "core/cards.h"
#include "core/sides.h"
#include "settlement/member_table.h"

namespace tablebot::settlement {

namespace {

std::string HandLine(std::string_view side, const std::array<std::string, 3>& cards) {
  std::string line = std::string(side) + "：";
  bool any = false;
  for (const std::string& card : cards) {
    if (card.empty()) continue;
    if (any) line += ' ';
    line += core::CardLabel(card);
    any = true;
  }
  if (!any) return "";
  if (const std::optional<int> points = core::HandPoints(cards)) {
    line += "  " + std::to_string(*points) + "点";
  }
  return line;
}

}  // namespace

std::string ResultCaption(const std::string& game, const std::string& codes,
                          const std::array<std::string, 3>& banker_cards,
                          const std::array<std::string, 3>& player_cards) {
  const WonSides won = WonSidesOf(codes);
  std::string sides;
  for (const core::SideInfo& info : core::kSides) {
    if (!won[static_cast<size_t>(info.side)]) continue;
    if (!sides.empty()) sides += ' ';
    sides += info.result_name;
  }
  if (sides.empty()) return "";
  std::string caption = "第" + game + "局 结果：" + sides;
  for (const std::string& line : {HandLine("庄", banker_cards), HandLine("闲", player_cards)}) {
    if (!line.empty()) caption += "\n" + line;
  }
  return caption;
}

}  // namespace tablebot::settlement
