// Every statement the system issues, as named operations. No other code builds SQL.
//
// Values travel as bound parameters and are stored exactly as they arrived. Every
// operation that concerns a game names it: nothing here knows which game is current.
// Each operation takes its own pooled connection for its own duration, so operations
// run concurrently from any thread. Failures follow one rule: a failed statement gives
// false, nullopt or the kFailed outcome, and the pool has logged why.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/bet_record.h"
#include "store/database.h"

namespace tablebot::store {

// One row of `play`.
struct BetRow {
  int64_t id = 0;
  std::string userid;
  std::string name;
  std::string ju;
  std::string fangwei;
  int32_t jine = 0;
  std::string peilv;  // as stored, e.g. "0.95"
  std::string zhuangtai;
  std::optional<int32_t> peifu;  // nullopt until the bet is paid
};

// What the bet checks need to know about one game and one member, read together.
struct GameStakes {
  std::map<std::string, int64_t> on_side;         // every member's stakes, by stored side
  std::map<std::string, int64_t> member_on_side;  // this member's stakes, by stored side
  int64_t member_total = 0;                       // this member's stakes in the game
  int32_t balance = 0;  // integer part of the member's yue; 0 without a member row
};

// The configuration row (pz_info), texts as stored; the column names stay in the store.
struct TableConfigRow {
  bool present = false;         // false: the table has no row (every value empty or 0)
  std::string inline_keyboard;  // anniuyangshi, placed in request addresses as stored
  std::string reply_keyboard;   // fuzhushuru, readable JSON
  std::string kefu1, kefu2;
  std::string deposit_group;  // shangxiafengongqun
  std::string usdt;
  std::string huiwang_account;  // huiwangzhanghu
  std::string huiwang_holder;   // huiwanghuming
  int32_t member_limit = 0;     // dankexiazhu
  int32_t side_limit = 0;       // danbianxiazhu
  std::string feed_url;         // wsUrl
  std::string feed_token;       // wsToken
};

enum class BookingOutcome { kBooked, kNotEnoughBalance, kFailed };
struct BookingResult {
  BookingOutcome outcome = BookingOutcome::kFailed;
  int32_t new_balance = 0;  // integer part of yue after the debit (kBooked only)
};

enum class PayOutcome { kPaid, kAlreadyPaid, kFailed };

class Catalogue {
 public:
  explicit Catalogue(Database& db) : db_(db) {}

  // --- reads used by bet validation
  // The game's stakes per side, the member's own stakes per side and in all, and the
  // member's balance, on one connection. nullopt when any of it could not be read: the
  // caller must not take a failed read for "no stakes".
  std::optional<GameStakes> ReadGameStakes(const std::string& game, const std::string& member_id);
  // The pz_info row (first row); nullopt when the statement fails.
  std::optional<TableConfigRow> ReadTableConfig();

  // --- the game's record
  bool SetGameOdds(const std::string& game, const std::string& side);  // peilv := 20
  bool SetGameSides(const std::string& game, const std::string& main, const std::string& tie,
                    const std::string& banker_pair, const std::string& lucky_six,
                    const std::string& player_pair);
  bool InsertGame(const std::string& game, const std::string& z1, const std::string& z2,
                  const std::string& z3, const std::string& x1, const std::string& x2,
                  const std::string& x3);
  std::string LatestGameNumber();

  // --- settlement and the member table
  std::optional<std::vector<BetRow>> ListBetsOnSide(const std::string& game,
                                                    const std::string& side);
  std::optional<std::vector<BetRow>> ListOpenBets(const std::string& game);
  bool SetMemberBetStatus(const std::string& game, const std::string& name);
  int32_t SumNamedStakeOnSide(const std::string& game, const std::string& name,
                              const std::string& side);
  int32_t SumGameStakeOnSide(const std::string& game, const std::string& side);

  // --- the money path: each is one transaction
  // Conditional debit (yue >= total), turnover, every bet row, balance read, commit.
  // Nothing changes unless all of it commits.
  BookingResult BookBets(const std::string& member_id, int32_t total,
                         const std::vector<BetRecord>& bets);
  // Pays one bet row exactly once: records its payout (only while peifu IS NULL) and
  // credits the member `credit`, in one transaction.
  PayOutcome PayBet(int64_t bet_id, const std::string& member_id, double credit, int32_t payout);

  Database& database() { return db_; }

 private:
  Database& db_;
};

}  // namespace tablebot::store
