#include "store/catalogue.h"

#include <cmath>
#include <cstdlib>

#include "store/statements.h"

namespace tablebot::store {

namespace {

using statements::Done;
using statements::kBetPaid;
using statements::kReadGame;

// Statement texts. Every value is a `?`; the texts are fixed, so each connection
// prepares each of them once.

// The grouped read behind the bet checks, one round trip: every member's stakes by side
// (part 0), this member's by side (part 1) and the member's balance (part 2). Each part
// reads one index that covers it: (ju,fangwei,jine), (ju,userid,fangwei,jine), the key.
constexpr std::string_view kReadGameStakes =
    "SELECT 0 AS part, fangwei, SUM(jine) AS amount FROM play WHERE ju=? GROUP BY fangwei "
    "UNION ALL "
    "SELECT 1, fangwei, SUM(jine) FROM play WHERE ju=? AND userid=? GROUP BY fangwei "
    "UNION ALL "
    "SELECT 2, '', yue FROM user WHERE userid=?";

// The in-memory stakes of a game, loaded by the (ju, userid) index.
constexpr std::string_view kReadStakesByMember =
    "SELECT userid, fangwei, SUM(jine) AS amount FROM play WHERE ju=? GROUP BY userid, fangwei";

constexpr std::string_view kReadTableConfig =
    "SELECT fuzhushuru, anniuyangshi, kefu1, kefu2, shangxiafengongqun, usdt, huiwangzhanghu, "
    "huiwanghuming, dankexiazhu, danbianxiazhu, wsUrl, wsToken FROM pz_info ORDER BY id LIMIT 1";

constexpr std::string_view kSetGameOdds = "UPDATE play SET peilv=? WHERE ju=? AND fangwei=?";
// The game number is unique: two writers (or one retrying after an unknown commit) opening
// the same game make one row, and the row's state says whether it may take bets.
// A new row belongs to the shoe being dealt (the latest one started).
constexpr std::string_view kInsertOpenGame =
    "INSERT INTO game (ju, state, shoe) VALUES (?, ?, (SELECT COALESCE(MAX(id), 0) FROM shoe)) "
    "ON DUPLICATE KEY UPDATE id=id";
constexpr std::string_view kSetGameState = "UPDATE game SET state=? WHERE ju=? AND state=?";
constexpr std::string_view kSetGameCards =
    "UPDATE game SET z1=?, z2=?, z3=?, x1=?, x2=?, x3=? WHERE ju=?";
constexpr std::string_view kInsertGameWithCards =
    "INSERT INTO game (ju, z1, z2, z3, x1, x2, x3, state, shoe) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
    "(SELECT COALESCE(MAX(id), 0) FROM shoe)) "
    "ON DUPLICATE KEY UPDATE z1=VALUES(z1), z2=VALUES(z2), z3=VALUES(z3), x1=VALUES(x1), "
    "x2=VALUES(x2), x3=VALUES(x3)";
constexpr std::string_view kRecordResult =
    "UPDATE game SET state=?, result_codes=?, lucky_six_three_cards=?, fangwei1=?, fangwei2=?, "
    "fangwei3=?, fangwei4=?, fangwei5=? WHERE ju=? AND state IN (?, ?)";
constexpr std::string_view kGamesAwaitingSettlement =
    "SELECT ju FROM game WHERE state=? ORDER BY id";
constexpr std::string_view kLatestGame = "SELECT ju FROM game ORDER BY ju DESC LIMIT 1";

// Newest first by the member's own index (userid, then the key). A game number may have
// more than one game row; the first one is the game, as everywhere else.
constexpr std::string_view kRecentMemberBets =
    "SELECT p.ju, p.fangwei, p.jine, p.peifu, "
    "(SELECT g.state FROM game g WHERE g.ju=p.ju ORDER BY g.id LIMIT 1) AS game_state "
    "FROM play p WHERE p.userid=? ORDER BY p.id DESC LIMIT ?";

constexpr std::string_view kBetColumns =
    "SELECT id, userid, name, ju, fangwei, jine, peilv, zhuangtai, peifu FROM play ";
constexpr std::string_view kListBetsOnSide = "WHERE ju=? AND fangwei=?";
constexpr std::string_view kListGameBets = "WHERE ju=? ORDER BY id";
constexpr std::string_view kMarkMemberBetsListed =
    "UPDATE play SET zhuangtai=? WHERE ju=? AND userid=?";

// zhuangtai: a bet listed in a result table (kBetNotListed: not yet).
const std::string kStatusListed = "1";

std::string Dec(int64_t value) { return std::to_string(value); }

int64_t ReadInt64(const ResultSet& rows, std::string_view column) {
  return std::strtoll(rows.ColumnText(column).c_str(), nullptr, 10);
}

std::vector<BetRow> ToBetRows(ResultSet& rows) {
  std::vector<BetRow> bets;
  bets.reserve(rows.RowCount());
  for (; rows.HasRow(); rows.NextRow()) {
    BetRow bet;
    bet.id = ReadInt64(rows, "id");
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

std::string BetQuery(std::string_view where) {
  std::string text(kBetColumns);
  text += where;
  return text;
}

}  // namespace

// --- reads used by bet validation

base::Outcome<GameStakes> Catalogue::ReadGameStakes(const std::string& game,
                                                    const std::string& member_id) {
  Lease l = db_.Take();
  if (!l) return l.error();
  auto rows = db_.Query(l, kReadGameStakes, {game, game, member_id, member_id});
  if (!rows) return rows.error();

  GameStakes stakes;
  for (; rows->HasRow(); rows->NextRow()) {
    const int64_t part = ReadInt64(*rows, "part");
    const std::string side = rows->ColumnText("fangwei");
    if (part == 0) {
      stakes.on_side[side] = ReadInt64(*rows, "amount");
    } else if (part == 1) {
      const int64_t mine = ReadInt64(*rows, "amount");
      stakes.member_on_side[side] = mine;
      stakes.member_total += mine;
    } else {
      stakes.balance = rows->ColumnInt("amount");
    }
  }
  return stakes;
}

base::Outcome<std::vector<MemberSideStake>> Catalogue::ReadStakesByMember(const std::string& game) {
  Lease l = db_.Take();
  if (!l) return l.error();
  auto rows = db_.Query(l, kReadStakesByMember, {game});
  if (!rows) return rows.error();
  std::vector<MemberSideStake> stakes;
  stakes.reserve(rows->RowCount());
  for (; rows->HasRow(); rows->NextRow()) {
    stakes.push_back(
        {rows->ColumnText("userid"), rows->ColumnText("fangwei"), ReadInt64(*rows, "amount")});
  }
  return stakes;
}

base::Outcome<TableConfigRow> Catalogue::ReadTableConfig() {
  Lease l = db_.Take();
  if (!l) return l.error();
  auto row = db_.Query(l, kReadTableConfig);
  if (!row) return row.error();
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

base::Status Catalogue::SetGameOdds(const std::string& game, const std::string& side) {
  Lease l = db_.Take();
  return Done(db_.Execute(l, kSetGameOdds, {int32_t{20}, game, side}));
}

OpenOutcome Catalogue::OpenGame(const std::string& game) {
  Lease l = db_.Take();
  if (!l) return OpenOutcome::kFailed;
  if (!db_.Execute(l, kInsertOpenGame, {game, kGameOpen})) return OpenOutcome::kFailed;
  auto rows = db_.Query(l, kReadGame, {game});
  if (!rows || !rows->HasRow()) return OpenOutcome::kFailed;
  return rows->ColumnText("state") == kGameOpen ? OpenOutcome::kOpened
                                                : OpenOutcome::kAlreadyPlayed;
}

base::Status Catalogue::CloseGame(const std::string& game) {
  Lease l = db_.Take();
  return Done(db_.Execute(l, kSetGameState, {kGameClosed, game, kGameOpen}));
}

base::Status Catalogue::ReopenGame(const std::string& game) {
  Lease l = db_.Take();
  const base::Outcome<uint64_t> changed =
      db_.Execute(l, kSetGameState, {kGameOpen, game, kGameClosed});
  if (!changed) return changed.error();
  if (*changed == 0)
    return base::Fail(base::ErrorKind::kRefused, "game " + game + " is not closed");
  return base::Ok();
}

base::Status Catalogue::RecordCards(const std::string& game, const std::string& z1,
                                    const std::string& z2, const std::string& z3,
                                    const std::string& x1, const std::string& x2,
                                    const std::string& x3) {
  Lease l = db_.Take();
  auto updated = db_.Execute(l, kSetGameCards, {z1, z2, z3, x1, x2, x3, game});
  if (!updated) return updated.error();
  if (*updated > 0) return base::Ok();
  // A game the bot did not see open (started mid-game): its record, closed to bets.
  return Done(db_.Execute(l, kInsertGameWithCards, {game, z1, z2, z3, x1, x2, x3, kGameClosed}));
}

RecordOutcome Catalogue::RecordResult(const std::string& game, const ResultRecord& r) {
  Lease l = db_.Take();
  if (!l) return RecordOutcome::kFailed;
  auto recorded =
      db_.Execute(l, kRecordResult,
                  {kGameResult, r.codes, int32_t{r.lucky_six_three_cards ? 1 : 0}, r.main_side,
                   r.tie, r.banker_pair, r.lucky_six, r.player_pair, game, kGameOpen, kGameClosed});
  if (!recorded) return RecordOutcome::kFailed;
  if (*recorded > 0) return RecordOutcome::kRecorded;
  auto rows = db_.Query(l, kReadGame, {game});
  if (!rows) return RecordOutcome::kFailed;
  if (!rows->HasRow()) return RecordOutcome::kUnknownGame;
  return rows->ColumnText("state") == kGameCancelled ? RecordOutcome::kCancelled
                                                     : RecordOutcome::kAlreadyRecorded;
}

base::Status Catalogue::MarkSettled(const std::string& game) {
  Lease l = db_.Take();
  return Done(db_.Execute(l, kSetGameState, {kGameSettled, game, kGameResult}));
}

base::Outcome<StoredGame> Catalogue::ReadGame(const std::string& game) {
  Lease l = db_.Take();
  if (!l) return l.error();
  auto rows = db_.Query(l, kReadGame, {game});
  if (!rows) return rows.error();
  StoredGame stored;
  if (!rows->HasRow()) return stored;
  stored.found = true;
  stored.state = rows->ColumnText("state");
  stored.codes = rows->ColumnText("result_codes");
  stored.lucky_six_three_cards = rows->ColumnInt("lucky_six_three_cards") != 0;
  for (size_t i = 0; i < 3; ++i) {
    stored.banker_cards[i] = rows->ColumnText("z" + std::to_string(i + 1));
    stored.player_cards[i] = rows->ColumnText("x" + std::to_string(i + 1));
  }
  return stored;
}

base::Outcome<std::vector<std::string>> Catalogue::GamesAwaitingSettlement() {
  Lease l = db_.Take();
  if (!l) return l.error();
  auto rows = db_.Query(l, kGamesAwaitingSettlement, {kGameResult});
  if (!rows) return rows.error();
  std::vector<std::string> games;
  for (; rows->HasRow(); rows->NextRow()) games.push_back(rows->ColumnText("ju"));
  return games;
}

std::string Catalogue::LatestGameNumber() {
  Lease l = db_.Take();
  if (!l) return "";
  auto rows = db_.Query(l, kLatestGame);
  return rows ? rows->ColumnText("ju") : "";
}

// --- settlement and the member table

base::Outcome<std::vector<BetRow>> Catalogue::ListBetsOnSide(const std::string& game,
                                                             const std::string& side) {
  static const std::string text = BetQuery(kListBetsOnSide);
  Lease l = db_.Take();
  if (!l) return l.error();
  auto rows = db_.Query(l, text, {game, side});
  if (!rows) return rows.error();
  return ToBetRows(*rows);
}

base::Outcome<std::vector<BetRow>> Catalogue::ListGameBets(const std::string& game) {
  static const std::string text = BetQuery(kListGameBets);
  Lease l = db_.Take();
  if (!l) return l.error();
  auto rows = db_.Query(l, text, {game});
  if (!rows) return rows.error();
  return ToBetRows(*rows);
}

base::Outcome<std::vector<MemberBetRow>> Catalogue::RecentMemberBets(const std::string& member_id,
                                                                     int32_t limit) {
  Lease l = db_.Take();
  if (!l) return l.error();
  auto rows = db_.Query(l, kRecentMemberBets, {member_id, limit});
  if (!rows) return rows.error();
  std::vector<MemberBetRow> bets;
  for (; rows->HasRow(); rows->NextRow()) {
    MemberBetRow bet;
    bet.ju = rows->ColumnText("ju");
    bet.fangwei = rows->ColumnText("fangwei");
    bet.jine = rows->ColumnInt("jine");
    if (!rows->IsNull("peifu")) bet.peifu = rows->ColumnInt("peifu");
    bet.game_state = rows->ColumnText("game_state");
    bets.push_back(std::move(bet));
  }
  return bets;
}

base::Status Catalogue::MarkMemberBetsListed(const std::string& game,
                                             const std::string& member_id) {
  Lease l = db_.Take();
  return Done(db_.Execute(l, kMarkMemberBetsListed, {kStatusListed, game, member_id}));
}

// --- the money path

bool SoundBooking(int32_t total, const std::vector<BetRecord>& bets,
                  const std::string& delivery_key) {
  // The debit must be exactly the stakes stored, or balances and bet rows drift apart;
  // and the stake row of the ledger names one game.
  if (total < 0 || bets.empty() || delivery_key.empty() || bets.front().game_number.empty()) {
    return false;
  }
  int64_t stakes = 0;
  for (const auto& bet : bets) {
    stakes += bet.stake;
    if (bet.stake < 0 || !std::isfinite(bet.odds) || bet.game_number != bets.front().game_number) {
      return false;
    }
  }
  return stakes == total;
}

BookingResult Catalogue::BookBets(const std::string& member_id, int32_t total,
                                  const std::vector<BetRecord>& bets,
                                  const std::string& delivery_key) {
  // A batch of one: one booking rule for a message alone and for messages together.
  return BookBatch({BookingRequest{member_id, total, bets, delivery_key}}).front();
}

PayOutcome Catalogue::PayBet(int64_t bet_id, const std::string& member_id, core::Money credit,
                             int32_t payout, const std::string& game) {
  return PayBets({PayoutOrder{bet_id, member_id, credit, payout}}, game).outcomes.front();
}

PayOutcome Catalogue::RunPayment(int64_t bet_id, std::string_view what,
                                 const std::function<MoneyStep(Lease&)>& write) {
  const std::string name = std::string(what) + " of bet " + Dec(bet_id);
  const MoneyResult run = money_.Run(name, [&](MoneyRun& attempt) {
    // The bet's row is marked in the same transaction as the ledger row, and is marked
    // also for a member without an account (no ledger row): it tells for both.
    attempt.probe = CommitProbe{kBetPaid, Param(bet_id), std::string(what) + ":" + Dec(bet_id)};
    return write(attempt.lease);
  });
  switch (run.outcome) {
    case MoneyOutcome::kCommitted:
      return PayOutcome::kPaid;
    case MoneyOutcome::kNothingWritten:
      return PayOutcome::kAlreadyPaid;
    case MoneyOutcome::kUnknown:
      db_.log().AppendLog(base::LogLevel::kError,
                          name +
                              ": the connection was lost during its commit and no node "
                              "answered to tell whether it committed; the settlement "
                              "retry finds out (a paid bet is not paid again)");
      return PayOutcome::kFailed;
    case MoneyOutcome::kFailed:
      break;
  }
  if (!run.Fenced()) {
    db_.log().AppendLog(base::LogLevel::kError, name + " rolled back: " + run.why.reason);
  }
  return PayOutcome::kFailed;
}

}  // namespace tablebot::store
