// Posts the simulated members' messages to the bot's webhook, each at its due time, from
// one worker thread, and counts the answers.
//
// Threading: Enqueue may be called from any thread; the worker owns the HTTPS client and
// numbers the updates in posting order. Finish() drains the queue (waiting for posts that
// are due later) and joins the worker; Stats() is meant for after Finish().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "tools/simulator/https_client.h"
#include "tools/simulator/member_script.h"

namespace tablebot::sim {

struct PlannedPost {
  Member member;
  Utterance utterance;
  std::string window;  // "open", "before", "after" or "steady": when it was meant to land
};

struct PostStats {
  int posted = 0;
  int transport_failures = 0;
  std::map<int, int> by_status;            // HTTP status -> count
  std::map<std::string, int> by_category;  // "<window> <intent>" -> count
  bool AllOk() const {
    return posted > 0 && transport_failures == 0 && by_status.size() == 1 &&
           by_status.count(200) == 1;
  }
};

struct PosterSettings {
  HttpsTarget target;
  std::string ca_file;
  std::string secret;
  std::int64_t chat_id = 0;
  std::string bot_username;
  std::int64_t first_update_id = 100000000;
  std::int64_t first_message_id = 1000;
  std::int64_t prompt_message_id = 1;  // what reply posts point at
};

class WebhookPoster {
 public:
  using Clock = std::chrono::steady_clock;

  WebhookPoster(PosterSettings settings, std::function<void(const std::string&)> log);
  ~WebhookPoster();
  WebhookPoster(const WebhookPoster&) = delete;
  WebhookPoster& operator=(const WebhookPoster&) = delete;

  void Enqueue(Clock::time_point due, PlannedPost post);
  // The next `posts` messages (not button presses) are each delivered `copies` times with
  // the same update (as Telegram redelivers one it thinks was lost). Any thread.
  void RepeatNext(int posts, int copies);
  // Posts made within the next `seconds` are dated `offset_seconds` off the clock (a member
  // whose messages Telegram dates behind or ahead of the bot's clock). Any thread.
  void SkewDates(int offset_seconds, int seconds);
  // Posts everything still queued, each at its time, then stops the worker.
  void Finish();
  PostStats Stats() const;

 private:
  void Run(std::stop_token stop);

  PosterSettings settings_;
  std::function<void(const std::string&)> log_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::multimap<Clock::time_point, PlannedPost> queue_;  // guarded by mutex_
  bool finishing_ = false;                               // guarded by mutex_
  PostStats stats_;                                      // guarded by mutex_
  int repeat_posts_ = 0;                                 // guarded by mutex_
  int repeat_copies_ = 1;                                // guarded by mutex_
  int skew_seconds_ = 0;                                 // guarded by mutex_
  Clock::time_point skew_until_{};                       // guarded by mutex_
  std::int64_t next_update_id_;                          // worker thread only
  std::int64_t next_message_id_;                         // worker thread only
  std::jthread worker_;  // last: starts after everything above is ready
};

}  // namespace tablebot::sim
