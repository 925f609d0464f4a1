// What the staff desk and the operator's report read: one member's card, members found by
// the name they last bet under, and one day's figures. Reads only; each call takes its own
// pooled connection, so any thread may call it.
//
// Members carry no name of their own: the name is the display name of their latest bet
// (play.name), read through the play_userid index. Nothing is written on the booking path
// for it, and a member who never bet has no name.
//
// Times are Unix seconds (the rows' DATETIMEs as the server's session reads them), for the
// caller to show in the group's time zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "store/database.h"

namespace tablebot::store {

struct LedgerLine {
  int64_t id = 0;
  int64_t at = 0;  // Unix seconds
  std::string cause;
  std::string amount;         // signed, as stored
  std::string balance_after;  // the member's balance once this row was written
};

struct CardBet {
  int64_t at = 0;
  std::string game;
  std::string side;  // fangwei as stored
  int32_t stake = 0;
  std::optional<int32_t> payout;  // nullopt until paid
  std::string game_state;         // kGameOpen ... ; "" when the game has no row
};

struct MemberCard {
  bool exists = false;  // the member has an account row
  std::string member_id;
  std::string name;                  // the latest bet's display name; "" when never seen
  std::string balance;               // as stored
  std::vector<CardBet> open_bets;    // in the game asked for
  std::vector<LedgerLine> ledger;    // newest first
  std::vector<CardBet> recent_bets;  // newest first
};

struct FoundMember {
  std::string member_id;
  std::string name;
  std::string balance;  // "" without an account row
};

struct StaffDayTotal {
  std::string staff_id;
  int64_t credits = 0;  // how many
  std::string credited = "0.00";
  int64_t debits = 0;
  std::string debited = "0.00";
};

struct MemberDay {
  std::string member_id;
  std::string name;
  std::string staked;  // the day's stakes
  std::string paid;    // payouts and refunds
  std::string net;     // paid - staked: the member's win (> 0) or loss (< 0)
};

struct DayReport {
  int64_t games = 0;
  int64_t bets = 0;
  std::string turnover = "0.00";  // stakes
  std::string paid = "0.00";      // payouts and refunds
  std::string house = "0.00";     // turnover - paid
  std::vector<StaffDayTotal> staff;
  std::vector<MemberDay> members;  // every member who played, largest win first
};

class StaffReads {
 public:
  explicit StaffReads(Database& db) : db_(db) {}

  // The member's card: `open_game` names the game whose bets count as open ("": none);
  // `rows` bounds the ledger lines and the recent bets.
  base::Outcome<MemberCard> ReadMemberCard(const std::string& member_id,
                                           const std::string& open_game, int rows = 10);
  // The member's last-seen name ("" when never seen).
  base::Outcome<std::string> MemberName(const std::string& member_id);
  // Members whose last-seen name contains `text` (exactly, as stored), at most `limit`.
  base::Outcome<std::vector<FoundMember>> FindMembers(const std::string& text, int limit = 20);
  // The figures of [start, end) (Unix seconds).
  base::Outcome<DayReport> ReadDayReport(int64_t start, int64_t end);

 private:
  Database& db_;
};

// `text` for a LIKE pattern with '!' as its escape: its own '%', '_' and '!' match
// themselves.
std::string LikeContaining(const std::string& text);

}  // namespace tablebot::store
