/*
 * Delivers planned member posts to the bot's webhook from one worker thread, each at its due time.
 * Callers queue posts with Enqueue. Run, started by the constructor, sleeps until the earliest
 * post is due, builds its Update JSON with fresh update and message ids and posts it over one kept
 * HTTPS client. SkewDates and RepeatNext arm faults that the worker reads under the same mutex,
 * and Stats returns a copy of the counts. Finish lets the worker drain the queue before joining;
 * the destructor asks it to stop.
 */
#include "tools/simulator/webhook_poster.h"

#include <ctime>

namespace tablebot::sim {

WebhookPoster::WebhookPoster(PosterSettings settings, std::function<void(const std::string&)> log)
    : settings_(std::move(settings)),
      log_(std::move(log)),
      next_update_id_(settings_.first_update_id),
      next_message_id_(settings_.first_message_id),
      worker_([this](std::stop_token stop) { Run(stop); }) {}

// The loop ends on the stop request even with posts still queued, so unlike Finish this drops
// them.
WebhookPoster::~WebhookPoster() {
  worker_.request_stop();
  wake_.notify_all();
}

void WebhookPoster::Enqueue(Clock::time_point due, PlannedPost post) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace(due, std::move(post));
  }
  // The notify lets a worker waiting for a later post re-check, in case this one is due sooner.
  wake_.notify_all();
}

// The worker returns only when the queue is empty and finishing_ is set, so every queued post goes
// out, at its due time, before join returns.
void WebhookPoster::Finish() {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// For the next `seconds` seconds of wall time, each post's date is shifted by offset_seconds. A
// later call replaces both values.
void WebhookPoster::SkewDates(int offset_seconds, int seconds) {
  std::lock_guard lock(mutex_);
  skew_seconds_ = offset_seconds;
  skew_until_ = Clock::now() + std::chrono::seconds(seconds);
}

PostStats WebhookPoster::Stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

// The next `posts` non-button posts are each sent `copies` times in all; button presses neither
// get copies nor use up the count.
void WebhookPoster::RepeatNext(int posts, int copies) {
  std::lock_guard lock(mutex_);
  repeat_posts_ = posts;
  repeat_copies_ = copies;
}

void WebhookPoster::Run(std::stop_token stop) {
  // The client lives on this thread only; it keeps its TLS connection between posts.
  HttpsClient client(settings_.target, settings_.ca_file);
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (queue_.empty()) {
      if (finishing_) return;
      // Wakes when a post arrives, Finish is called or a stop is requested.
      wake_.wait(lock, stop, [this] { return !queue_.empty() || finishing_; });
      continue;
    }
    const Clock::time_point due = queue_.begin()->first;
    if (Clock::now() < due) {
      // Wakes early when an earlier post is queued.
      wake_.wait_until(lock, stop, due,
                       [this, due] { return !queue_.empty() && queue_.begin()->first < due; });
      continue;
    }
    PlannedPost post = std::move(queue_.begin()->second);
    queue_.erase(queue_.begin());
    int copies = 1;
    if (repeat_posts_ > 0 && post.utterance.intent != Intent::kButton) {
      --repeat_posts_;
      copies = repeat_copies_;
    }
    // The skew is sampled when the post is sent, not when it was queued.
    const int skew = Clock::now() < skew_until_ ? skew_seconds_ : 0;
    // Unlocked during the HTTPS posts so Enqueue, Stats and the fault setters never wait on the
    // network.
    lock.unlock();

    UpdateFields fields;
    // Only this thread touches the id counters, so they need no lock.
    fields.update_id = next_update_id_++;
    fields.message_id = next_message_id_++;
    fields.chat_id = settings_.chat_id;
    fields.date = static_cast<std::int64_t>(std::time(nullptr)) + skew;
    fields.from = post.member;
    fields.text = post.utterance.text;
    fields.bot_username = settings_.bot_username;
    if (post.utterance.reply_to_prompt) fields.reply_to_message_id = settings_.prompt_message_id;
    const bool press = post.utterance.intent == Intent::kButton;
    if (press) {
      // Under the bot's announcement; the id is Telegram's kind of opaque string.
      fields.message_id = settings_.prompt_message_id;
      fields.callback_query_id = "cb" + std::to_string(fields.update_id);
    }
    const std::string body = UpdateJson(fields);
    const HttpsAnswer answer = client.PostJson(settings_.target.path, body, settings_.secret);

    // Status 0 means no HTTP answer came; the client's error text is logged instead.
    std::string outcome =
        answer.status != 0 ? "HTTP " + std::to_string(answer.status) : "failed: " + answer.error;
    if (press) {
      log_("press " + fields.callback_query_id + " " + post.member.first_name + "(" +
           std::to_string(post.member.id) + ") [" + post.window + " button] " +
           post.utterance.text + " -> " + outcome);
    } else {
      log_("post #" + std::to_string(fields.message_id) + " " + post.member.first_name + "(" +
           std::to_string(post.member.id) + ") [" + post.window + " " +
           IntentName(post.utterance.intent) + "] " + post.utterance.text + " -> " + outcome);
    }
    if (skew != 0) {
      log_("dated #" + std::to_string(fields.message_id) + " " + std::to_string(skew) +
           " s off the clock");
    }
    // Further deliveries of the same update, logged apart so that a reader of "post #" lines
    // still sees one post.
    for (int copy = 2; copy <= copies; ++copy) {
      const HttpsAnswer again = client.PostJson(settings_.target.path, body, settings_.secret);
      log_("redelivered #" + std::to_string(fields.message_id) + " (update " +
           std::to_string(fields.update_id) + ", delivery " + std::to_string(copy) + " of " +
           std::to_string(copies) + ") -> " +
           (again.status != 0 ? "HTTP " + std::to_string(again.status) : "failed: " + again.error));
    }
    // Each planned post is counted once, by its first delivery's answer, however many copies went
    // out.
    lock.lock();
    ++stats_.posted;
    if (answer.status != 0) {
      ++stats_.by_status[answer.status];
    } else {
      ++stats_.transport_failures;
    }
    // The category key is the window and the intent name joined by a space.
    ++stats_.by_category[post.window + " " + IntentName(post.utterance.intent)];
  }
}

}  // namespace tablebot::sim
