#include "store/staff_reads.h"

#include <cstdlib>

namespace tablebot::store {

namespace {

constexpr std::string_view kMemberRow = "SELECT yue FROM user WHERE userid=?";
constexpr std::string_view kLatestName =
    "SELECT name FROM play WHERE userid=? ORDER BY id DESC LIMIT 1";
// The balance after each row is the running sum of the member's ledger: the member's row
// is locked by every change before its ledger row is written, so the rows of one member
// follow the order of the changes.
constexpr std::string_view kLedgerLines =
    "SELECT id, UNIX_TIMESTAMP(time) AS at, cause, amount, "
    "SUM(amount) OVER (ORDER BY id) AS after FROM ledger WHERE userid=? ORDER BY id DESC LIMIT ?";
#define TABLEBOT_CARD_BET_COLUMNS                                                     \
  "SELECT UNIX_TIMESTAMP(p.time) AS at, p.ju, p.fangwei, p.jine, p.peifu, "           \
  "(SELECT g.state FROM game g WHERE g.ju=p.ju ORDER BY g.id LIMIT 1) AS game_state " \
  "FROM play p "
constexpr std::string_view kRecentBets =
    TABLEBOT_CARD_BET_COLUMNS "WHERE p.userid=? ORDER BY p.id DESC LIMIT ?";
constexpr std::string_view kGameBets =
    TABLEBOT_CARD_BET_COLUMNS "WHERE p.userid=? AND p.ju=? ORDER BY p.id";
#undef TABLEBOT_CARD_BET_COLUMNS
// Each member's latest bet, then its name.
constexpr std::string_view kFindMembers =
    "SELECT p.userid, p.name, u.yue FROM play p "
    "JOIN (SELECT userid, MAX(id) AS id FROM play GROUP BY userid) latest ON latest.id = p.id "
    "LEFT JOIN user u ON u.userid = p.userid "
    "WHERE p.name LIKE ? ESCAPE '!' ORDER BY p.userid LIMIT ?";

constexpr std::string_view kDayBets =
    "SELECT COUNT(DISTINCT ju) AS games, COUNT(*) AS bets FROM play "
    "WHERE time >= FROM_UNIXTIME(?) AND time < FROM_UNIXTIME(?)";
constexpr std::string_view kDayMoney =
    "SELECT COALESCE(SUM(CASE WHEN kind='stake' THEN -amount ELSE 0 END), 0) AS staked, "
    "COALESCE(SUM(CASE WHEN kind<>'stake' THEN amount ELSE 0 END), 0) AS paid, "
    "COALESCE(-SUM(amount), 0) AS house FROM ledger "
    "WHERE time >= FROM_UNIXTIME(?) AND time < FROM_UNIXTIME(?) "
    "AND kind IN ('stake', 'payout', 'refund')";
constexpr std::string_view kDayMembers =
    "SELECT l.userid, -SUM(CASE WHEN l.kind='stake' THEN l.amount ELSE 0 END) AS staked, "
    "SUM(CASE WHEN l.kind<>'stake' THEN l.amount ELSE 0 END) AS paid, SUM(l.amount) AS net, "
    "(SELECT p.name FROM play p WHERE p.userid=l.userid ORDER BY p.id DESC LIMIT 1) AS name "
    "FROM ledger l WHERE l.time >= FROM_UNIXTIME(?) AND l.time < FROM_UNIXTIME(?) "
    "AND l.kind IN ('stake', 'payout', 'refund') GROUP BY l.userid ORDER BY net DESC, l.userid";
constexpr std::string_view kDayStaff =
    "SELECT staff_id, kind, COUNT(*) AS moves, SUM(amount) AS total FROM staff_move "
    "WHERE outcome='done' AND time >= FROM_UNIXTIME(?) AND time < FROM_UNIXTIME(?) "
    "GROUP BY staff_id, kind ORDER BY staff_id, kind";

int64_t Int64(const ResultSet& rows, std::string_view column) {
  return std::strtoll(rows.ColumnText(column).c_str(), nullptr, 10);
}

std::vector<CardBet> BetsOf(ResultSet& rows) {
  std::vector<CardBet> bets;
  for (; rows.HasRow(); rows.NextRow()) {
    CardBet bet;
    bet.at = Int64(rows, "at");
    bet.game = rows.ColumnText("ju");
    bet.side = rows.ColumnText("fangwei");
    bet.stake = rows.ColumnInt("jine");
    if (!rows.IsNull("peifu")) bet.payout = rows.ColumnInt("peifu");
    bet.game_state = rows.ColumnText("game_state");
    bets.push_back(std::move(bet));
  }
  return bets;
}

}  // namespace

std::string LikeContaining(const std::string& text) {
  std::string pattern = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '!') pattern += '!';
    pattern += c;
  }
  return pattern + "%";
}

base::Outcome<MemberCard> StaffReads::ReadMemberCard(const std::string& member_id,
                                                     const std::string& open_game, int rows) {
  Lease l = db_.Take();
  if (!l) return l.error();
  MemberCard card;
  card.member_id = member_id;
  auto member = db_.Query(l, kMemberRow, {member_id});
  auto name = db_.Query(l, kLatestName, {member_id});
  auto ledger = db_.Query(l, kLedgerLines, {member_id, rows});
  auto recent = db_.Query(l, kRecentBets, {member_id, rows});
  for (const auto* read : {&member, &name, &ledger, &recent}) {
    if (!*read) return read->error();
  }
  card.exists = member->HasRow();
  card.balance = member->ColumnText("yue");
  card.name = name->ColumnText("name");
  for (; ledger->HasRow(); ledger->NextRow()) {
    card.ledger.push_back({Int64(*ledger, "id"), Int64(*ledger, "at"), ledger->ColumnText("cause"),
                           ledger->ColumnText("amount"), ledger->ColumnText("after")});
  }
  card.recent_bets = BetsOf(*recent);
  if (!open_game.empty()) {
    auto open = db_.Query(l, kGameBets, {member_id, open_game});
    if (!open) return open.error();
    card.open_bets = BetsOf(*open);
  }
  return card;
}

base::Outcome<std::string> StaffReads::MemberName(const std::string& member_id) {
  Lease l = db_.Take();
  if (!l) return l.error();
  auto name = db_.Query(l, kLatestName, {member_id});
  if (!name) return name.error();
  return name->ColumnText("name");
}

base::Outcome<std::vector<FoundMember>> StaffReads::FindMembers(const std::string& text,
                                                                int limit) {
  Lease l = db_.Take();
  if (!l) return l.error();
  auto rows = db_.Query(l, kFindMembers, {LikeContaining(text), limit});
  if (!rows) return rows.error();
  std::vector<FoundMember> found;
  for (; rows->HasRow(); rows->NextRow()) {
    found.push_back({rows->ColumnText("userid"), rows->ColumnText("name"),
                     rows->IsNull("yue") ? "" : rows->ColumnText("yue")});
  }
  return found;
}

base::Outcome<DayReport> StaffReads::ReadDayReport(int64_t start, int64_t end) {
  Lease l = db_.Take();
  if (!l) return l.error();
  auto bets = db_.Query(l, kDayBets, {start, end});
  auto money = db_.Query(l, kDayMoney, {start, end});
  auto members = db_.Query(l, kDayMembers, {start, end});
  auto staff = db_.Query(l, kDayStaff, {start, end});
  for (const auto* read : {&bets, &money, &members, &staff}) {
    if (!*read) return read->error();
  }
  DayReport report;
  report.games = Int64(*bets, "games");
  report.bets = Int64(*bets, "bets");
  report.turnover = money->ColumnText("staked");
  report.paid = money->ColumnText("paid");
  report.house = money->ColumnText("house");
  for (; members->HasRow(); members->NextRow()) {
    report.members.push_back({members->ColumnText("userid"), members->ColumnText("name"),
                              members->ColumnText("staked"), members->ColumnText("paid"),
                              members->ColumnText("net")});
  }
  for (; staff->HasRow(); staff->NextRow()) {
    const std::string id = staff->ColumnText("staff_id");
    if (report.staff.empty() || report.staff.back().staff_id != id) {
      report.staff.push_back(StaffDayTotal{.staff_id = id});
    }
    StaffDayTotal& total = report.staff.back();
    if (staff->ColumnText("kind") == "debit") {
      total.debits = Int64(*staff, "moves");
      total.debited = staff->ColumnText("total");
    } else {
      total.credits = Int64(*staff, "moves");
      total.credited = staff->ColumnText("total");
    }
  }
  return report;
}

}  // namespace tablebot::store
