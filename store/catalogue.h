// Every statement the system issues, as named operations. No other code builds SQL.
//
// Values travel as bound parameters and are stored exactly as they arrived. Every
// operation that concerns a game names it: nothing here knows which game is current.
// Each operation takes its own pooled connection for its own duration, so operations
// run concurrently from any thread. Failures follow one rule: a read hands back a
// base::Outcome and a write a base::Status whose error says what failed and why (no
// connection, or the server's message); an operation with several outcomes has kFailed
// and carries the reason beside it where the caller reports it (BookingResult,
// AuditReport). The pool also logs each failure for the operator.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/lease_fence.h"
#include "base/outcome.h"
#include "core/money.h"
#include "store/answer_outbox.h"
#include "store/bet_record.h"
#include "store/database.h"
#include "store/money_transaction.h"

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

// One of a member's bets with the state of its game, for the member's own view.
struct MemberBetRow {
  std::string ju;
  std::string fangwei;
  int32_t jine = 0;
  std::optional<int32_t> peifu;  // nullopt until paid (a losing bet stays nullopt)
  std::string game_state;        // kGameOpen ... kGameCancelled; "" when the game has no row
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

enum class BookingOutcome {
  kBooked,
  kNotEnoughBalance,
  kGameClosed,  // the game is not open (or not known): nothing booked
  kDuplicate,   // this delivery was booked before: nothing booked again
  kFailed,
};
struct [[nodiscard]] BookingResult {
  BookingOutcome outcome = BookingOutcome::kFailed;
  int32_t new_balance = 0;  // integer part of yue after the debit (kBooked only)
  std::string reason;       // kFailed only: why nothing was booked
};

// One member's stakes on one stored side of a game.
struct MemberSideStake {
  std::string member_id;
  std::string side;  // fangwei as stored
  int64_t amount = 0;
};

// One message's bets to book, as BookBets takes them.
struct BookingRequest {
  std::string member_id;
  int32_t total = 0;
  std::vector<BetRecord> bets;
  std::string delivery_key;
  // Kept in the booking's transaction when it books (none: the caller answers by itself).
  std::optional<ConfirmationToKeep> confirmation;
};

// True when `bets` can be booked as one message: every bet of one (named) game, no stake
// below 0, finite odds, the stakes adding up to `total`, and a delivery key.
bool SoundBooking(int32_t total, const std::vector<BetRecord>& bets,
                  const std::string& delivery_key);

enum class PayOutcome { kPaid, kAlreadyPaid, kFailed };

// One winning bet to pay.
struct PayoutOrder {
  int64_t bet_id = 0;
  std::string member_id;
  core::Money credit;  // stake + winnings, credited to the member
  int32_t payout = 0;  // the winnings, recorded on the bet's row (peifu)
};
// What paying several bets did: each bet's outcome in the order given, and why the bets
// that failed were not paid (one reason per failed transaction, joined).
struct [[nodiscard]] PayBatch {
  std::vector<PayOutcome> outcomes;
  std::string reason;   // "" when none failed
  bool fenced = false;  // this instance lost the lease: the rest are the next holder's
};

// A game's states, as stored.
inline constexpr const char* kGameOpen = "open";
inline constexpr const char* kGameClosed = "closed";
inline constexpr const char* kGameResult = "result";  // result recorded, payouts under way
inline constexpr const char* kGameSettled = "settled";
inline constexpr const char* kGameCancelled = "cancelled";

enum class OpenOutcome { kOpened, kAlreadyPlayed, kFailed };

// A game's result as the lifecycle records it: the feed's codes as sent and the names of
// the sides they announce (the game record's columns).
struct ResultRecord {
  std::string codes;
  std::string main_side, tie, banker_pair, lucky_six, player_pair;
  bool lucky_six_three_cards = false;  // lucky 6 pays 20
};
enum class RecordOutcome { kRecorded, kAlreadyRecorded, kCancelled, kUnknownGame, kFailed };
enum class CancelOutcome { kCancelled, kAlreadyCancelled, kHasResult, kUnknownGame, kFailed };

// A game whose bets are not all settled, for the operator's status.
struct UnsettledGame {
  std::string game;
  std::string state;
  int64_t bets = 0;
  int64_t stakes = 0;
};

// The lease on a group (one running instance per group).
enum class LeaseOutcome { kTaken, kHeldByAnother, kFailed };
struct LeaseHolder {
  std::string owner;
  std::string expires_at;  // server time, as stored
  int64_t fence = 0;       // the fencing number
};

// One change of a member's balance by the operator or the staff.
enum class AdjustOutcome {
  kDone,
  kNoMember,
  kMemberExists,
  kNotEnoughBalance,
  kFailed,
  kAlreadyDone,  // a change of this cause was made before: nothing changed again
};
struct [[nodiscard]] AdjustResult {
  AdjustOutcome outcome = AdjustOutcome::kFailed;
  // kDone: the balance right after the change; kAlreadyDone: the balance now.
  core::Money new_balance;
  int64_t ledger_id = 0;  // kDone, kAlreadyDone: the ledger row of the change
  std::string reason;     // kFailed: why nothing was changed (or may not have been)
};

// One credit or debit a staff member asked for in the admin chat, under its message's
// cause ("admin:<chat>:<message id>"). `amount` is a plain decimal above 0 ("100", "99.5").
struct StaffMoveRequest {
  std::string cause;
  std::string member_id;
  std::string staff_id;
  std::string amount;
  bool debit = false;
  std::string note;
};
enum class StaffMoveOutcome {
  kDone,      // moved now, or by an earlier delivery of the same message (`repeated`)
  kShort,     // a debit above the balance: nothing moved
  kNoMember,  // no such member: nothing moved
  kFailed,    // the database did not answer or the lease is gone: nothing moved
};
struct [[nodiscard]] StaffMoveResult {
  StaffMoveOutcome outcome = StaffMoveOutcome::kFailed;
  bool repeated = false;  // the message was handled before; this is its first outcome
  std::string balance;    // after the move (kDone) or as found (kShort), as stored
  int64_t ledger_id = 0;  // kDone
  std::string reason;     // kFailed: why
};

struct StoredGame {
  bool found = false;
  std::string state;
  std::string codes;
  bool lucky_six_three_cards = false;
  // The cards as the feed gave them, first to third ("" when not dealt or not recorded).
  std::array<std::string, 3> banker_cards;  // z1, z2, z3
  std::array<std::string, 3> player_cards;  // x1, x2, x3
};

// What the audit found. It holds when every member's balance equals the sum of their
// ledger rows, every game's stakes and payouts equal its ledger rows, and every bet
// belongs to a known game.
struct [[nodiscard]] AuditReport {
  bool ran = false;    // false: the database could not be read
  std::string reason;  // why it did not run
  std::vector<std::string> problems;
  int64_t members = 0, games = 0, bets = 0;
  bool Holds() const { return ran && problems.empty(); }
};

class Catalogue {
 public:
  explicit Catalogue(Database& db) : db_(db) {}
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  // --- reads used by bet validation
  // The game's stakes per side, the member's own stakes per side and in all, and the
  // member's balance, on one connection. An error when any of it could not be read: the
  // caller must not take a failed read for "no stakes".
  base::Outcome<GameStakes> ReadGameStakes(const std::string& game, const std::string& member_id);
  // Every member's stakes in the game by stored side: what the bet checks keep in memory
  // while the game takes bets.
  base::Outcome<std::vector<MemberSideStake>> ReadStakesByMember(const std::string& game);
  // The pz_info row (first row).
  base::Outcome<TableConfigRow> ReadTableConfig();

  // --- the game's life (written by the lifecycle and settlement)
  // Makes the game's row in state open; a game already open stays open. kAlreadyPlayed
  // when the game was closed, settled or cancelled before: it must not take bets again.
  [[nodiscard]] OpenOutcome OpenGame(const std::string& game);
  // open → closed; a game in another state is left as it is.
  base::Status CloseGame(const std::string& game);
  // A closed game's row back to open (the table reopened its betting); kRefused when it was
  // not closed (result in, cancelled, unknown), or the database's error.
  base::Status ReopenGame(const std::string& game);
  // The game's cards (the Road); makes the row, closed, when the game was never opened.
  base::Status RecordCards(const std::string& game, const std::string& z1, const std::string& z2,
                           const std::string& z3, const std::string& x1, const std::string& x2,
                           const std::string& x3);
  // open or closed → result, with the codes and the sides. Waits for bookings of the game
  // in flight, so every bet committed before it is part of the settlement and none after.
  [[nodiscard]] RecordOutcome RecordResult(const std::string& game, const ResultRecord& result);
  // result → settled.
  base::Status MarkSettled(const std::string& game);
  // open or closed → cancelled; the stakes are refunded afterwards with RefundBet. Waits
  // for bookings in flight, like RecordResult.
  [[nodiscard]] CancelOutcome CancelGame(const std::string& game);
  // Cancelled games that still hold a bet not refunded, oldest first.
  base::Outcome<std::vector<std::string>> GamesAwaitingRefund();
  // Games not settled or cancelled that hold bets, oldest first.
  base::Outcome<std::vector<UnsettledGame>> UnsettledGames();
  // found == false when there is no such game.
  base::Outcome<StoredGame> ReadGame(const std::string& game);
  // Games whose result is recorded and whose payouts are not complete, oldest first.
  base::Outcome<std::vector<std::string>> GamesAwaitingSettlement();
  base::Status SetGameOdds(const std::string& game, const std::string& side);  // peilv := 20
  std::string LatestGameNumber();

  // --- shoes (store/shoe_catalogue.cpp)
  // The shoe being dealt: the latest started; every new game row belongs to it.
  base::Outcome<int64_t> CurrentShoe();
  // The table shuffled: a new shoe starts, unless the current one has no game yet (a
  // shuffle announced twice makes one shoe). The shoe being dealt afterwards.
  base::Outcome<int64_t> StartShoe();
  // The shoe `game` was dealt from; 0 when unknown (no such game, or older than shoes).
  base::Outcome<int64_t> ShoeOfGame(const std::string& game);
  // The result codes of the shoe's games with a result, in the order they were opened.
  base::Outcome<std::vector<std::string>> ShoeResults(int64_t shoe);

  // --- settlement and the member table
  base::Outcome<std::vector<BetRow>> ListBetsOnSide(const std::string& game,
                                                    const std::string& side);
  // Every bet of the game, oldest first.
  base::Outcome<std::vector<BetRow>> ListGameBets(const std::string& game);
  // Marks the member's bets of the game as listed in a result table.
  base::Status MarkMemberBetsListed(const std::string& game, const std::string& member_id);

  // --- the money path: each is one transaction
  // The booking rule: the bets are sound (SoundBooking; else kFailed, logged) → the game
  // is open (its row read under a shared lock, so closing it waits for this booking; else
  // kGameClosed) → `delivery_key` was never booked (else kDuplicate) → the balance, read
  // under an exclusive lock, covers the total (else kNotEnoughBalance) → debit and
  // turnover (while yue >= total) → every bet row → the ledger's stake row (cause "stake:"
  // + delivery_key) → the fence still holds → commit. Nothing changes unless all of it
  // commits; a failure is kFailed with its reason.
  BookingResult BookBets(const std::string& member_id, int32_t total,
                         const std::vector<BetRecord>& bets, const std::string& delivery_key);
  // Books several messages in one transaction, each with its own outcome by the rules
  // above, in the order given: one member's refusal never affects another's booking, and
  // a delivery twice in the batch books once. BookBets is a batch of one. A transaction the
  // server aborted whole (a deadlock, a cluster's certification conflict, a lock wait time-
  // out, a node rejoining, the connection lost before COMMIT) runs again whole, a few times
  // within a few seconds. A COMMIT whose connection was lost is resolved by the stake's
  // ledger cause once a node answers: found is booked, not found runs again. When a
  // statement still fails the whole transaction is rolled back and each message is booked
  // again on its own; when no node could tell, a message the batch debited and then found
  // "already booked" was booked by it and is kBooked. Results are in the order of
  // `requests`.
  std::vector<BookingResult> BookBatch(const std::vector<BookingRequest>& requests);
  // Pays bet rows of `game`, each exactly once: records its payout (only while peifu IS
  // NULL), credits the member `credit` and writes the ledger's payout row (cause
  // "payout:<bet id>"; none for a member without an account row). One transaction per
  // chunk of bets, each retried, fenced and resolved like every money transaction; a bet
  // paid before is kAlreadyPaid. Nothing is logged: the caller reports `reason`.
  PayBatch PayBets(const std::vector<PayoutOrder>& orders, const std::string& game);
  // PayBets of one bet.
  [[nodiscard]] PayOutcome PayBet(int64_t bet_id, const std::string& member_id, core::Money credit,
                                  int32_t payout, const std::string& game);

  // Refunds one bet of a cancelled game exactly once: records it as paid back (peifu 0,
  // only while peifu IS NULL), credits the stake and writes the ledger's refund row.
  [[nodiscard]] PayOutcome RefundBet(int64_t bet_id, const std::string& member_id, int32_t stake,
                                     const std::string& game);

  // --- the operator's and staff's changes of a balance, each with its ledger row of
  // `cause` (unique: a cause used before changes nothing again, kAlreadyDone) and reason.
  // Each is one money transaction (retried, fenced, an unknown commit resolved by `cause`).
  // A new member with an opening balance.
  AdjustResult AddMember(const std::string& member_id, const std::string& amount,
                         const std::string& reason, const std::string& cause);
  // amount > 0: a credit; < 0: a debit, only while the balance covers it.
  AdjustResult AdjustBalance(const std::string& member_id, const std::string& amount,
                             const std::string& reason, const std::string& cause);
  // A staff member's credit or debit, exactly once per cause: one transaction that locks
  // the member's row, finds the cause's first outcome if it has one, else moves the money
  // (a debit only while the balance covers it) with its ledger row and records the outcome
  // beside it; fenced and run again whole when the server aborts it, like every money
  // write. A refusal is recorded too: the same message stays refused.
  StaffMoveResult MoveByStaff(const StaffMoveRequest& request);
  // The balance as stored ("" without a member row).
  base::Outcome<std::string> MemberBalance(const std::string& member_id);
  // The member's latest `limit` bets, newest first.
  base::Outcome<std::vector<MemberBetRow>> RecentMemberBets(const std::string& member_id,
                                                            int32_t limit);

  // --- one instance per group
  // Takes or renews the group's lease for `seconds`: free, expired, already ours, or held
  // by an owner `holder_gone` knows to have ended. A new holder gets the next fencing
  // number. `holder` tells who holds it afterwards: another owner and until when, or this
  // one with its fencing number.
  [[nodiscard]] LeaseOutcome TakeLease(
      const std::string& group, const std::string& owner, int seconds,
      LeaseHolder* holder = nullptr,
      const std::function<bool(const std::string&)>& holder_gone = nullptr);
  // Renews the lease only while `owner` holds it with `fence` (even when it has expired,
  // since nobody took it meanwhile); kHeldByAnother when it has another holder or number.
  [[nodiscard]] LeaseOutcome RenewLease(const std::string& group, const std::string& owner,
                                        int64_t fence, int seconds, LeaseHolder* holder = nullptr);
  // Gives the lease back when it is ours: it expires at once and keeps its number.
  base::Status ReleaseLease(const std::string& group, const std::string& owner);
  // The lease this process holds: every money transaction (BookBets, BookBatch, PayBet,
  // RefundBet, AddMember, AdjustBalance) then writes only while the row still carries its
  // owner and fencing number, checked inside the transaction. Without a fence, or before
  // the fence holds a lease (an operator's --repair run beside the service), nothing is
  // checked. `fence` must outlive the catalogue; set before any other thread uses it.
  void SetFence(base::LeaseFence* fence);

  // --- the answers owed to members (store/answer_outbox.h)
  // Keeps refusals, owed by this holder of the lease; a cause kept before stays as it is.
  base::Status KeepAnswers(const std::vector<StoredAnswer>& answers);
  // Marks answers sent, or given up for good (Telegram refused them): nobody sends them again.
  base::Status SettleAnswers(const std::vector<std::string>& causes, bool sent);
  // Takes over what earlier holders of the lease still owe the group, oldest first: each
  // then counts as this holder's. Answers older than `max_age_seconds` are marked expired
  // instead (counted in `expired`): a reply that late would confuse more than it tells.
  // Needs the lease (nothing without one) and checks it before the commit.
  struct ClaimedAnswers {
    std::vector<StoredAnswer> answers;
    int64_t expired = 0;
  };
  base::Outcome<ClaimedAnswers> ClaimWaitingAnswers(int max_age_seconds);
  // Deletes up to 1000 answers sent, given up or expired more than `keep_days` ago; how many.
  base::Outcome<int64_t> PruneSettledAnswers(int keep_days);

  // --- the audit (read only)
  AuditReport Audit();

  Database& database() { return db_; }

 private:
  // The one booking rule: one transaction over requests[i] for each i in `sound`, writing
  // their results: the body the money runner runs (kNothingToWrite when every message was
  // refused; after an unknown commit the results are what it wrote, should it have
  // committed).
  MoneyStep BookTogether(const std::vector<BookingRequest>& requests,
                         const std::vector<size_t>& sound, std::vector<BookingResult>& results,
                         MoneyRun& run);

  // Why the request cannot be booked as one message (logged); "" when it can.
  std::string UnsoundReason(const BookingRequest& r);
  // One chunk of PayBets: the body the money runner runs; `outcomes` gets each bet's.
  MoneyStep PayChunk(std::span<const PayoutOrder> chunk, std::span<PayOutcome> outcomes,
                     const std::string& game, MoneyRun& run);
  // Inside PayChunk: marks the bets paid with their payouts (each must be unpaid, locked);
  // locks and credits each member with an account, who are then in `accounts`.
  base::Status MarkPaid(Lease& l, const std::vector<const PayoutOrder*>& paying);
  base::Status CreditMembers(Lease& l, const std::map<std::string, core::Money>& credits,
                             std::set<std::string>& accounts);
  // RefundBet's money transaction around `write` (which marks the bet's row
  // first: a row already marked is kAlreadyPaid); an unknown commit is resolved by the
  // bet's row. A failure is logged with the bet id and its reason.
  [[nodiscard]] PayOutcome RunPayment(int64_t bet_id, std::string_view what,
                                      const std::function<MoneyStep(Lease&)>& write);
  // AddMember's and AdjustBalance's money transaction around `write`, which returns the
  // outcome; kAlreadyDone when `cause` is in the ledger before it runs.
  AdjustResult RunAdjustment(const std::string& member_id, const std::string& cause,
                             std::string_view what,
                             const std::function<AdjustOutcome(Lease&)>& write);

  // Inside a money transaction, just before its commit: true while this process still
  // holds the lease it took (or holds none). The error (logged, the fence told) when
  // another holder has it (kFenced) or the fence could not be read: the caller rolls back
  // and writes nothing. `what` names the write.
  base::Status HoldsFence(Lease& l, std::string_view what);
  // kFenced (logged) while the fence says this instance does not serve: more than half the
  // lease since its last renewal, or lost. Checked before a booking starts, without the
  // database.
  base::Status FenceServing(std::string_view what);

  // The group and fencing number answers are kept under: the lease this process holds
  // ("" and 0 while it holds none).
  struct AnswerOwner {
    std::string group;
    int64_t fence = 0;
  };
  AnswerOwner CurrentAnswerOwner() const;

  Database& db_;
  base::LeaseFence* fence_ = nullptr;
  // Every write that moves money runs through it, fenced by HoldsFence.
  MoneyTransaction money_{db_,
                          [this](Lease& l, std::string_view what) { return HoldsFence(l, what); }};
};

}  // namespace tablebot::store
