// Running a money transaction again after the server aborted it whole.
//
// A cluster certifies a transaction at its commit and aborts one that conflicts with a
// transaction another node committed first (1213); a lock wait can time out (1205); a node
// rejoining its cluster refuses statements for a moment (1047); a connection lost before
// COMMIT leaves nothing behind. Each of these wrote nothing, so the whole transaction runs
// again, from its first statement, a few times with short random pauses (two instances of
// the conflict must not meet again in step). A booking that runs again reads its game's
// state again inside its transaction, so no retry books a bet after the game has closed.
//
// Not thread-safe: one per transaction being tried, on the caller's stack.
#pragma once

#include <chrono>
#include <random>

namespace tablebot::store {

class RetryPauses {
 public:
  // `attempts`: how often the transaction runs at most, the first run included.
  explicit RetryPauses(int attempts = 5);

  // After a failed run: true when it may run again (the error is one of the retryable ones,
  // attempts and the time budget are left), having paused first. False: give up.
  bool Again(unsigned int error);
  // Runs made so far past the first.
  int retries() const { return retries_; }

 private:
  const int attempts_;
  int retries_ = 0;
  const std::chrono::steady_clock::time_point give_up_;
  std::minstd_rand random_;
};

}  // namespace tablebot::store
