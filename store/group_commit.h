// Bookings that arrive together share one transaction (Catalogue::BookBatch).
//
// A thread that books waits for its own outcome. Whoever finds no batch under way books
// everything waiting (up to a bound) in one transaction and hands each waiting thread its
// outcome; what arrives meanwhile waits for the next batch. With one booking at a time
// nothing changes: it is booked on its own at once. With many, the commit and the round
// trips of the statements shared by the batch are paid once for all of them.
//
// Two batches may be under way at once, so one is built and sent while the other waits for
// its commit. Each locks its members' rows in key order, so two batches wait on each other
// at most as long as a commit, never in a circle (should the server still see a deadlock,
// that batch is booked one by one). Thread-safe; every outcome is final (committed or not)
// when Book returns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "store/catalogue.h"

namespace tablebot::store {

// How the reason of a booking begins when its whole batch broke off (an exception, out of
// memory most likely): nothing else logged it, so the caller does.
inline constexpr const char* kBatchBrokeOff = "the booking batch broke off";

class GroupCommit {
 public:
  explicit GroupCommit(Catalogue& catalogue, size_t max_batch = 64)
      : catalogue_(catalogue), max_batch_(max_batch) {}

  // Books one message as Catalogue::BookBets would; returns once its transaction ended.
  BookingResult Book(BookingRequest request);

 private:
  struct Waiting {
    BookingRequest request;
    BookingResult result;
    bool taken = false;  // in a batch under way
    bool done = false;
    // Woken alone (its outcome is in, or it is next to book), so a batch's end does not
    // wake every waiting thread.
    std::condition_variable wake;
  };

  Catalogue& catalogue_;
  const size_t max_batch_;
  std::mutex mutex_;
  static constexpr int kBatchesAtOnce = 2;

  std::deque<Waiting*> waiting_;  // oldest first; each lives on its booking thread's stack
  int batches_under_way_ = 0;
};

}  // namespace tablebot::store
