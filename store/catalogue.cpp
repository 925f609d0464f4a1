#include "store/catalogue.h"

#include <cmath>
#include <cstdlib>

namespace tablebot::store {

namespace {

std::string Dec(int64_t value) { return std::to_string(value); }

// Statement texts. Each quoted value is escaped for the lease's connection; a value
// without special characters gives exactly the catalogue's text.

// The debit of a booking: only while the balance covers it.
std::string ConditionalDebitText(Lease& l, const std::string& member, int32_t amount) {
  return "update  user SET yue=yue-" + Dec(amount) + " where userid=" + Database::Quote(l, member) +
         " and yue>=" + Dec(amount) + ";";
}

std::string TurnoverText(Lease& l, const std::string& member, int32_t amount) {
  return "update  user SET liushui=liushui+" + Dec(amount) +
         " where userid=" + Database::Quote(l, member) + ";";
}

std::string CreditText(Lease& l, const std::string& member, double amount) {
  return "update  user SET yue=yue+" + FormatAmount(amount) +
         " where userid=" + Database::Quote(l, member) + ";";
}

std::string FindMemberText(Lease& l, const std::string& member) {
  return "SELECT * from user where userid=" + Database::Quote(l, member) + ";";
}

std::string InsertBetText(Lease& l, const BetRecord& bet) {
  return "insert into play (userid,name,ju,fangwei,jine,time,peilv,zhuangtai) values (" +
         Database::Quote(l, bet.member_id) + "," + Database::Quote(l, bet.member_name) + "," +
         Database::Quote(l, bet.game_number) + "," + Database::Quote(l, bet.side) + ",'" +
         Dec(bet.stake) + "'," + "now(),'" + FormatAmount(bet.odds) + "','0');";
}

std::vector<BetRow> ToBetRows(ResultSet& rows) {
  std::vector<BetRow> bets;
  bets.reserve(rows.RowCount());
  for (; rows.HasRow(); rows.NextRow()) {
    BetRow bet;
    bet.id = std::strtoll(rows.ColumnText("id").c_str(), nullptr, 10);
    bet.userid = rows.ColumnText("userid");
    bet.name = rows.ColumnText("name");
    bet.ju = rows.ColumnText("ju");
    bet.fangwei = rows.ColumnText("fangwei");
    bet.jine = rows.ColumnInt("jine");
    bet.peilv = rows.ColumnText("peilv");
    bet.zhuangtai = rows.ColumnText("zhuangtai");
    if (!rows.IsNull("peifu")) bet.peifu = rows.ColumnInt("peifu");
    bets.push_back(std::move(bet));
  }
  return bets;
}

}  // namespace

// --- reads used by bet validation

std::optional<GameStakes> Catalogue::ReadGameStakes(const std::string& game,
                                                    const std::string& member_id) {
  Lease l = db_.Take();
  if (!l) return std::nullopt;
  auto sides = db_.Query(
      l, "SELECT fangwei, sum(jine) AS total, sum(CASE WHEN userid=" + Database::Quote(l, member_id) +
             " THEN jine ELSE 0 END) AS member from play where ju=" + Database::Quote(l, game) +
             " GROUP BY fangwei;");
  if (!sides) return std::nullopt;
  auto member = db_.Query(l, FindMemberText(l, member_id));
  if (!member) return std::nullopt;

  GameStakes stakes;
  for (; sides->HasRow(); sides->NextRow()) {
    const std::string side = sides->ColumnText("fangwei");
    const int64_t total = std::strtoll(sides->ColumnText("total").c_str(), nullptr, 10);
    const int64_t mine = std::strtoll(sides->ColumnText("member").c_str(), nullptr, 10);
    stakes.on_side[side] += total;
    if (mine != 0) stakes.member_on_side[side] += mine;
    stakes.member_total += mine;
  }
  stakes.balance = member->HasRow() ? member->ColumnInt("yue") : 0;
  return stakes;
}

std::optional<TableConfigRow> Catalogue::ReadTableConfig() {
  Lease l = db_.Take();
  if (!l) return std::nullopt;
  auto row = db_.Query(l, "SELECT * from pz_info where 1=1;");
  if (!row) return std::nullopt;
  TableConfigRow config;
  if (!row->HasRow()) return config;
  config.present = true;
  config.inline_keyboard = row->ColumnText("anniuyangshi");
  config.reply_keyboard = row->ColumnText("fuzhushuru");
  config.kefu1 = row->ColumnText("kefu1");
  config.kefu2 = row->ColumnText("kefu2");
  config.deposit_group = row->ColumnText("shangxiafengongqun");
  config.usdt = row->ColumnText("usdt");
  config.huiwang_account = row->ColumnText("huiwangzhanghu");
  config.huiwang_holder = row->ColumnText("huiwanghuming");
  config.member_limit = row->ColumnInt("dankexiazhu");
  config.side_limit = row->ColumnInt("danbianxiazhu");
  config.feed_url = row->ColumnText("wsUrl");
  config.feed_token = row->ColumnText("wsToken");
  return config;
}

// --- the game's record

bool Catalogue::SetGameOdds(const std::string& game, const std::string& side) {
  Lease l = db_.Take();
  return l && db_.Execute(l, "update play SET peilv=" + FormatAmount(20) +
                                 " where ju=" + Database::Quote(l, game) +
                                 " and fangwei=" + Database::Quote(l, side) + ";")
                  .has_value();
}

bool Catalogue::SetGameSides(const std::string& game, const std::string& main,
                             const std::string& tie, const std::string& banker_pair,
                             const std::string& lucky_six, const std::string& player_pair) {
  Lease l = db_.Take();
  return l && db_.Execute(l, "update  game SET fangwei1=" + Database::Quote(l, main) +
                                 ",fangwei2=" + Database::Quote(l, tie) +
                                 ",fangwei3=" + Database::Quote(l, banker_pair) +
                                 ",fangwei4=" + Database::Quote(l, lucky_six) +
                                 ",fangwei5=" + Database::Quote(l, player_pair) +
                                 " where ju=" + Database::Quote(l, game) + ";")
                  .has_value();
}

bool Catalogue::InsertGame(const std::string& game, const std::string& z1, const std::string& z2,
                           const std::string& z3, const std::string& x1, const std::string& x2,
                           const std::string& x3) {
  Lease l = db_.Take();
  return l && db_.Execute(l, "insert into game (ju,z1,z2,z3,x1,x2,x3) values  (" +
                                 Database::Quote(l, game) + "," + Database::Quote(l, z1) + "," +
                                 Database::Quote(l, z2) + "," + Database::Quote(l, z3) + "," +
                                 Database::Quote(l, x1) + "," + Database::Quote(l, x2) + "," +
                                 Database::Quote(l, x3) + ");")
                  .has_value();
}

std::string Catalogue::LatestGameNumber() {
  Lease l = db_.Take();
  if (!l) return "";
  auto rows = db_.Query(l, "SELECT * from game order  by ju DESC  limit " + Dec(1) + ";");
  return rows ? rows->ColumnText("ju") : "";
}

// --- settlement and the member table

std::optional<std::vector<BetRow>> Catalogue::ListBetsOnSide(const std::string& game,
                                                             const std::string& side) {
  Lease l = db_.Take();
  if (!l) return std::nullopt;
  auto rows = db_.Query(l, "SELECT * from play where ju=" + Database::Quote(l, game) +
                               " and fangwei=" + Database::Quote(l, side) + ";");
  if (!rows) return std::nullopt;
  return ToBetRows(*rows);
}

std::optional<std::vector<BetRow>> Catalogue::ListOpenBets(const std::string& game) {
  Lease l = db_.Take();
  if (!l) return std::nullopt;
  auto rows = db_.Query(
      l, "SELECT * from play where ju=" + Database::Quote(l, game) + " and zhuangtai='0'" + ";");
  if (!rows) return std::nullopt;
  return ToBetRows(*rows);
}

bool Catalogue::SetMemberBetStatus(const std::string& game, const std::string& name) {
  Lease l = db_.Take();
  return l && db_.Execute(l, "update  play SET zhuangtai='" + Dec(1) +
                                 "' where ju=" + Database::Quote(l, game) +
                                 " and name=" + Database::Quote(l, name) + ";")
                  .has_value();
}

int32_t Catalogue::SumNamedStakeOnSide(const std::string& game, const std::string& name,
                                       const std::string& side) {
  Lease l = db_.Take();
  if (!l) return 0;
  auto rows = db_.Query(l, "SELECT  sum(jine)  from play where name=" + Database::Quote(l, name) +
                               " and ju=" + Database::Quote(l, game) +
                               " and fangwei=" + Database::Quote(l, side) + ";");
  return rows ? rows->ColumnInt("sum(jine)") : 0;
}

int32_t Catalogue::SumGameStakeOnSide(const std::string& game, const std::string& side) {
  Lease l = db_.Take();
  if (!l) return 0;
  auto rows = db_.Query(l, "SELECT  sum(jine)  from play where  ju=" + Database::Quote(l, game) +
                               " and fangwei=" + Database::Quote(l, side) + ";");
  return rows ? rows->ColumnInt("sum(jine)") : 0;
}

// --- the money path

BookingResult Catalogue::BookBets(const std::string& member_id, int32_t total,
                                  const std::vector<BetRecord>& bets) {
  BookingResult result;
  // The debit must be exactly the stakes stored, or balances and bet rows drift apart.
  int64_t stakes = 0;
  bool sane = total >= 0;
  for (const auto& bet : bets) {
    stakes += bet.stake;
    if (bet.stake < 0 || !std::isfinite(bet.odds)) sane = false;
  }
  if (!sane || stakes != total) {
    db_.log().AppendLog("下注未记账：会员 " + member_id + " 的下注总额 " + Dec(total) +
                        " 与明细合计 " + Dec(stakes) + " 不符");
    return result;
  }

  Lease l = db_.Take();
  if (!l) return result;
  Transaction transaction(db_, l);
  auto fail = [&] {
    db_.log().AppendLog("下注记账失败，已回滚：会员 " + member_id + "，金额 " + Dec(total));
    return BookingResult{BookingOutcome::kFailed, 0};
  };
  if (!transaction.Began()) return fail();

  auto debited = db_.Execute(l, ConditionalDebitText(l, member_id, total));
  if (!debited) return fail();
  if (*debited == 0) {
    // No row, or a balance below the total: nothing changes (rolled back on return).
    return BookingResult{BookingOutcome::kNotEnoughBalance, 0};
  }
  if (!db_.Execute(l, TurnoverText(l, member_id, total))) return fail();
  for (const auto& bet : bets) {
    if (!db_.Execute(l, InsertBetText(l, bet))) return fail();
  }
  auto balance = db_.Query(l, FindMemberText(l, member_id));
  if (!balance || !balance->HasRow()) return fail();
  const int32_t new_balance = balance->ColumnInt("yue");
  if (!transaction.Commit()) return fail();
  return BookingResult{BookingOutcome::kBooked, new_balance};
}

PayOutcome Catalogue::PayBet(int64_t bet_id, const std::string& member_id, double credit,
                             int32_t payout) {
  if (!std::isfinite(credit)) {
    db_.log().AppendLog("派彩未执行：注单 " + Dec(bet_id) + " 的金额无效");
    return PayOutcome::kFailed;
  }
  Lease l = db_.Take();
  if (!l) return PayOutcome::kFailed;
  Transaction transaction(db_, l);
  auto fail = [&] {
    db_.log().AppendLog("派彩失败，已回滚：注单 " + Dec(bet_id) + "，会员 " + member_id);
    return PayOutcome::kFailed;
  };
  if (!transaction.Began()) return fail();

  // Marking the row paid first makes a second payment of the same bet a no-op.
  auto marked = db_.Execute(l, "update  play SET peifu='" + Dec(payout) +
                                   "' where id=" + Dec(bet_id) + " and peifu IS NULL;");
  if (!marked) return fail();
  if (*marked == 0) return PayOutcome::kAlreadyPaid;
  if (!db_.Execute(l, CreditText(l, member_id, credit))) return fail();
  if (!transaction.Commit()) return fail();
  return PayOutcome::kPaid;
}

}  // namespace tablebot::store
