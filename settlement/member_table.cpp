#include "settlement/member_table.h"

#include <algorithm>
#include <array>
#include <map>

#include "core/sides.h"

namespace tablebot::settlement {

namespace {

// Length of the UTF-8 sequence a lead byte begins (1 for a stray byte).
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Display units of one character: East Asian wide characters (from U+1100 on) count two.
int Units(std::string_view character) {
  return static_cast<unsigned char>(character[0]) >= 0xE1 ? 2 : 1;
}

using Stakes = std::array<int64_t, core::kSides.size()>;

// "+95", "-100", "0": a gain in red, a loss in green on the picture (by the sign).
std::string SignedAmount(int64_t amount) {
  return amount > 0 ? "+" + std::to_string(amount) : std::to_string(amount);
}

// Payouts of paid bets less the stakes lost on sides that did not win.
int64_t ResultOf(const store::BetRow& bet, core::Side side, const WonSides& won) {
  if (bet.peifu) return *bet.peifu;
  return won[static_cast<size_t>(side)] ? 0 : -int64_t{bet.jine};
}

TableRow NumbersRow(std::string first, const Stakes& stakes) {
  TableRow row;
  row[0] = std::move(first);
  int64_t sum = 0;
  for (size_t i = 0; i < stakes.size(); ++i) {
    row[i + 1] = std::to_string(stakes[i]);
    sum += stakes[i];
  }
  row[7] = std::to_string(sum);
  return row;
}

}  // namespace

std::string FitName(std::string_view name) {
  std::string clean;
  clean.reserve(name.size());
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    clean += (byte < 0x20 || byte == 0x7F) ? ' ' : c;
  }
  // Where each character starts, with the units up to its end.
  int units = 0;
  size_t fits_with_mark = 0;  // bytes that fit beside a one-unit "…"
  for (size_t at = 0; at < clean.size();) {
    const size_t length =
        std::min(SequenceLength(static_cast<unsigned char>(clean[at])), clean.size() - at);
    units += Units(std::string_view(clean).substr(at, length));
    at += length;
    if (units <= kNameUnits - 1) fits_with_mark = at;
  }
  if (units <= kNameUnits) return clean;
  return clean.substr(0, fits_with_mark) + "…";
}

WonSides WonSidesOf(const std::string& codes) {
  WonSides won{};
  size_t from = 0;
  while (from <= codes.size()) {
    size_t comma = codes.find(',', from);
    if (comma == std::string::npos) comma = codes.size();
    const std::optional<core::Side> side = core::SideOfResultCode(codes.substr(from, comma - from));
    if (side) won[static_cast<size_t>(*side)] = true;
    from = comma + 1;
  }
  return won;
}

WinningColumns WinningColumnsOf(const WonSides& won) {
  WinningColumns columns{};
  for (size_t i = 0; i < won.size(); ++i) columns[i + 1] = won[i];
  return columns;
}

std::vector<TableRow> BuildMemberTable(const std::string& game,
                                       const std::vector<std::string>& members,
                                       const std::vector<store::BetRow>& bets,
                                       const std::optional<WonSides>& won) {
  std::map<std::string, Stakes> by_member;
  std::map<std::string, std::string> names;
  std::map<std::string, int64_t> results;
  Stakes totals{};
  int64_t total_result = 0;
  for (const store::BetRow& bet : bets) {
    const std::optional<core::Side> side = core::SideOfFangwei(bet.fangwei);
    if (!side) continue;
    by_member[bet.userid][static_cast<size_t>(*side)] += bet.jine;
    totals[static_cast<size_t>(*side)] += bet.jine;
    names[bet.userid] = bet.name;  // rows come oldest first: the latest name wins
    if (won) {
      const int64_t result = ResultOf(bet, *side, *won);
      results[bet.userid] += result;
      total_result += result;
    }
  }

  std::vector<TableRow> rows;
  TableRow header;
  header[0] = game;
  for (const core::SideInfo& info : core::kSides) {
    header[static_cast<size_t>(info.side) + 1] = std::string(info.result_name);
  }
  header[7] = "合计";
  if (won) header[8] = "输赢";
  rows.push_back(header);
  for (const std::string& member : members) {
    rows.push_back(NumbersRow(FitName(names[member]), by_member[member]));
    if (won) rows.back()[8] = SignedAmount(results[member]);
  }
  rows.push_back(NumbersRow("总计人数" + std::to_string(members.size()) + "人", totals));
  if (won) rows.back()[8] = SignedAmount(total_result);
  return rows;
}

std::string TableText(const std::vector<TableRow>& rows) {
  std::string text;
  for (const TableRow& row : rows) {
    if (!text.empty()) text += "\r\n";
    for (size_t i = 0; i < row.size(); ++i) {
      if (i == row.size() - 1 && row[i].empty()) break;
      if (i > 0) text += ' ';
      text += row[i];
    }
  }
  return text;
}

}  // namespace tablebot::settlement
