// Feed messages that arrive while this instance has paused serving (its lease not renewed
// for more than half its time, as during a short database outage). They are held in arrival
// order and run, before the next message, once it serves again: a Result that came during
// the pause still settles its game instead of leaving it closed until an operator's repair.
// A pause that does not end ends in the lease lost and the exit, so the hold is bounded:
// past kMaxHeld the oldest is dropped, with a log line.
//
// Threads: Hold and TakeAll from any thread (the feed event thread in practice).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "base/operator_log.h"
#include "feed/feed_message.h"

namespace tablebot::host {

class HeldFeedMessages {
 public:
  static constexpr size_t kMaxHeld = 64;

  explicit HeldFeedMessages(base::OperatorLog& log) : log_(log) {}

  // The feed's one way in: while not `serving` the message is held; once serving, what is
  // held runs first, in arrival order, then the message, each through `run`.
  void Deliver(const feed::FeedMessage& message, bool serving,
               const std::function<void(const feed::FeedMessage&)>& run);

  void Hold(const feed::FeedMessage& message);
  // What is held, oldest first; nothing is held afterwards.
  std::vector<feed::FeedMessage> TakeAll();

 private:
  base::OperatorLog& log_;
  std::mutex mutex_;  // guards held_
  std::deque<feed::FeedMessage> held_;
};

}  // namespace tablebot::host
