// The stakes of the games this process takes bets for, kept in memory so that the checks
// of a bet read nothing from the database.
//
// A game's stakes are loaded from the database the first time a bet of it is checked (so
// nothing is lost across a restart) and kept here from then on: a message's stakes are
// reserved when its checks pass, before it is booked, kept when the booking commits and
// released when it is refused or fails. Only this process books bets of its group (the
// instance lease), so the database holds no stake the book does not know, except after a
// booking whose outcome is unknown (a failed commit may have committed): that game is
// loaded again once its bookings in flight have ended. The database stays the authority
// for balances: the booking's conditional debit decides those.
//
// Thread-safe. Every look at a game's stakes happens through a Hold, which holds the
// book's lock: checks and the reservation they allow never interleave with another's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "betting/confirmation.h"
#include "core/sides.h"
#include "store/catalogue.h"

namespace tablebot::betting {

class StakeBook {
  struct MemberStakes {
    SideTotals on_side;
    int64_t total = 0;  // every stored side, also ones the checks do not know
  };
  struct GameStakes {
    SideTotals on_side;
    std::unordered_map<std::string, MemberStakes> members;
    int in_flight = 0;   // reserved, booking not ended
    bool stale = false;  // load again once nothing is in flight
    uint64_t last_use = 0;
  };

 public:
  // One game's stakes as one member's check sees them, reservations included; holds the
  // book's lock while alive.
  class Hold {
   public:
    // False when the game's stakes could not be loaded: nothing may be checked or booked.
    bool loaded() const { return game_ != nullptr; }
    // Why they could not be loaded (not loaded() only).
    const std::string& why() const { return why_; }
    int64_t OnSide(core::Side side) const { return game_->on_side[side]; }
    int64_t MemberOn(core::Side side) const { return member_ ? member_->on_side[side] : 0; }
    int64_t MemberTotal() const { return member_ ? member_->total : 0; }
    // Counts `stakes` for the game and the member until StakeBook::Keep or Release.
    void Reserve(const SideTotals& stakes);

   private:
    friend class StakeBook;
    Hold(std::unique_lock<std::mutex> lock, GameStakes* game, std::string member_id);

    std::unique_lock<std::mutex> lock_;
    GameStakes* game_;
    std::string member_id_;
    const MemberStakes* member_ = nullptr;
    std::string why_;
  };

  explicit StakeBook(store::Catalogue& catalogue) : catalogue_(catalogue) {}

  // The game's stakes for one member's check; loads them first when needed.
  Hold Open(const std::string& game, const std::string& member_id);
  // A reserved message was booked: its stakes stay.
  void Keep(const std::string& game);
  // A reserved message was not booked. `outcome_unknown`: the booking failed in a way that
  // may have committed, so the game's stakes are loaded again.
  void Release(const std::string& game, const std::string& member_id, const SideTotals& stakes,
               bool outcome_unknown);

 private:
  // Games kept besides the one in use: bets of an earlier game may still be on their way.
  static constexpr size_t kGamesKept = 4;

  // Forgets the least recently used games with nothing in flight, down to kGamesKept,
  // never `in_use`: its Hold is about to be handed out. The book may so keep more games
  // for a while when every other one has a booking in flight.
  void Evict(const std::string& in_use);

  store::Catalogue& catalogue_;
  std::mutex mutex_;
  std::condition_variable booking_ended_;
  std::map<std::string, GameStakes> games_;
  uint64_t uses_ = 0;
};

}  // namespace tablebot::betting
