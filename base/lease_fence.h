// What this process knows about its hold on the group's lease, read by every part that
// takes bets, sends into the group or moves money.
//
// Serving() is the self-fence: once more than half the lease time has passed since the
// last renewal the database confirmed, this instance stops taking bets and sending,
// before anyone else may take the lease (the other half). It is measured on the monotonic
// clock only, from the moment the renewal was sent, so a frozen process that wakes up
// finds itself fenced before any of its threads acts. Lose() is for good: the lease is
// another's, or could not be renewed within its time; the process must stop and exit.
//
// The token is the lease row's fencing number while this process holds it: the money
// transactions compare it with the row inside their transaction (store::Catalogue).
//
// Threads: written by the lease's renewal thread (and Lose from any thread); read from
// any thread without blocking on the database.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tablebot::base {

class LeaseFence {
 public:
  using Clock = std::chrono::steady_clock;

  struct Token {
    std::string group;
    std::string owner;
    int64_t number = 0;
  };

  // The lease was taken (or taken again) at `sent_at`, the moment its statement was sent.
  void Hold(Token token, std::chrono::milliseconds lease, Clock::time_point sent_at);
  // A renewal sent at `sent_at` was confirmed.
  void Renewed(Clock::time_point sent_at);
  // The lease is gone for good; `why` is logged by the handler. The first call runs the
  // handler (on the calling thread); later calls do nothing.
  void Lose(const std::string& why);
  // Runs once, on the thread of the first Lose. Set before the lease is taken.
  void SetLostHandler(std::function<void(const std::string& why)> handler);

  // False once lost, and while more than half the lease has passed since the last
  // confirmed renewal. True while no lease was ever held (a process that serves nothing,
  // or a test without the lease).
  bool Serving() const { return Serving(Clock::now()); }
  bool Serving(Clock::time_point now) const;
  bool Lost() const { return lost_.load(); }
  // The time since the last confirmed renewal (zero while no lease was held).
  std::chrono::milliseconds SinceRenewal(Clock::time_point now) const;

  // The token while a lease is held; nullopt when none was ever taken.
  std::optional<Token> CurrentToken() const;

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> lost_{false};
  std::atomic<int64_t> half_lease_ms_{0};
  std::atomic<int64_t> renewed_at_ns_{0};  // steady clock, since its epoch

  mutable std::mutex mutex_;  // guards the members below
  Token token_;
  std::function<void(const std::string&)> lost_handler_;
  bool handler_ran_ = false;
};

}  // namespace tablebot::base
