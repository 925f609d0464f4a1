// The update ids of the posts this instance answered lately, so that a post Telegram
// delivers again (its answer was lost or came late) is known before any work: no decoding,
// no log line, no database. Bounded: the oldest id is forgotten once `capacity` are held;
// a re-delivery older than that still meets the durable once-only check of its booking.
//
// Threads: any; one mutex held for a hash look-up or insert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_set>

namespace tablebot::telegram {

class RecentUpdates {
 public:
  explicit RecentUpdates(size_t capacity = 4096) : capacity_(capacity) {}

  // A post is known by its update id together with its body's hash: a re-delivery carries
  // the very same bytes, and two different updates never pass for one.
  static uint64_t KeyOf(int64_t update_id, std::string_view body);

  bool Seen(uint64_t key) const;
  // Remembers a post that was answered; forgets the oldest beyond the capacity.
  void Remember(uint64_t key);

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_set<uint64_t> ids_;  // guarded by mutex_
  std::deque<uint64_t> order_;        // guarded by mutex_; oldest first
};

// The update id of a Telegram update's JSON text: the top-level "update_id" member (Telegram
// writes it first, so the scan ends at once); 0 when there is none or it is no plain
// positive integer. Reads no further than the member; builds nothing.
int64_t LeadingUpdateId(std::string_view body);

}  // namespace tablebot::telegram
