// Every statement the system issues, as named operations. No other code builds SQL.
//
// Values are escaped for the connection (Database::Quote) and stored exactly as they
// arrived. "game" is the shared CurrentGameNumber unless an argument names it.
// Each operation takes its own pooled connection for its own duration, so operations
// run concurrently from any thread. Failures follow one rule: a failed statement gives
// false, 0, "" or nullopt, and the pool has logged why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "betting/bet_record.h"
#include "host/shared_state.h"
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

enum class BookingOutcome { kBooked, kNotEnoughBalance, kFailed };
struct BookingResult {
  BookingOutcome outcome = BookingOutcome::kFailed;
  int32_t new_balance = 0;  // integer part of yue after the debit (kBooked only)
};

enum class PayOutcome { kPaid, kAlreadyPaid, kFailed };

class Catalogue {
 public:
  Catalogue(Database& db, host::SharedState& state) : db_(db), state_(state) {}

  // --- reads used by bet validation
  int32_t SumStakeOnSide(const std::string& side, const std::string& game);
  int32_t SumMemberStake(const std::string& member_id, const std::string& game);
  bool FindMemberBetsOnSide(const std::string& member_id, const std::string& side);
  // Integer part of yue; 0 when there is no row or the statement fails.
  int32_t FindMember(const std::string& member_id);
  // The pz_info row (first row); nullopt when the statement fails.
  std::optional<ResultSet> ReadConfigRow();

  // --- single statements, each committed on its own
  bool DebitBalance(const std::string& member_id, int32_t amount);
  bool AddTurnover(const std::string& member_id, int32_t amount);
  bool CreditBalance(const std::string& member_id, double amount);
  bool InsertBet(const betting::BetRecord& bet);
  bool SetGameOdds(const std::string& game, const std::string& side);  // peilv := 20
  bool SetGameSides(const std::string& main, const std::string& tie, const std::string& banker_pair,
                    const std::string& lucky_six, const std::string& player_pair);
  bool InsertGame(const std::string& game, const std::string& z1, const std::string& z2,
                  const std::string& z3, const std::string& x1, const std::string& x2,
                  const std::string& x3);
  std::string LatestGameNumber();

  // --- settlement and the member table
  std::optional<std::vector<BetRow>> ListBetsOnSide(const std::string& side);
  std::optional<std::vector<BetRow>> ListOpenBets();
  bool SetMemberBetStatus(const std::string& name);
  int32_t SumNamedStakeOnSide(const std::string& name, const std::string& side);
  int32_t SumGameStakeOnSide(const std::string& side);

  // --- the money path: each is one transaction
  // Conditional debit (yue >= total), turnover, every bet row, balance read, commit.
  // Nothing changes unless all of it commits.
  BookingResult BookBets(const std::string& member_id, int32_t total,
                         const std::vector<betting::BetRecord>& bets);
  // Pays one bet row exactly once: records its payout (only while peifu IS NULL) and
  // credits the member `credit`, in one transaction.
  PayOutcome PayBet(int64_t bet_id, const std::string& member_id, double credit, int32_t payout);

  Database& database() { return db_; }

 private:
  Database& db_;
  host::SharedState& state_;
};

}  // namespace tablebot::store
