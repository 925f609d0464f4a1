#include "store/transaction_retry.h"

#include <thread>

#include "store/commit_outcome.h"

namespace tablebot::store {

namespace {

// Every retry of one transaction starts within this: a member waits for the answer. Long
// enough to outlast a lock wait time-out (3 s) behind a cluster that stalls while it
// evicts a lost node.
constexpr std::chrono::milliseconds kBudget{5000};
constexpr int kFirstPauseMs = 10;

}  // namespace

RetryPauses::RetryPauses(int attempts)
    : attempts_(attempts),
      give_up_(std::chrono::steady_clock::now() + kBudget),
      random_(std::random_device{}()) {}

bool RetryPauses::Again(unsigned int error) {
  if (!RetryableError(error) || retries_ + 1 >= attempts_) return false;
  // 10-30 ms, then 20-60, 40-120...: random within each step, growing between them.
  const int low = kFirstPauseMs << retries_;
  const auto pause =
      std::chrono::milliseconds(std::uniform_int_distribution<int>(low, 3 * low)(random_));
  if (std::chrono::steady_clock::now() + pause >= give_up_) return false;
  std::this_thread::sleep_for(pause);
  ++retries_;
  return true;
}

}  // namespace tablebot::store
