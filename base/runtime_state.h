// The state the threads share while the bot runs, split by who writes it.
//
// - The table configuration: replaced whole each time the configuration row is loaded.
// - The betting window: written only by the game lifecycle's runner thread.
// - The live-video signals and the operator switches: single flags, atomics.
//
// Readers take one snapshot and use it to the end of their step, so the values they
// combine (game number, deadline, closed flag) always belong together.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/betting_window.h"

namespace tablebot::base {

// A value replaced whole. Get() hands out the current version, which stays valid and
// unchanged for as long as the reader holds it. Thread-safe.
template <typename T>
class Snapshot {
 public:
  Snapshot() : value_(std::make_shared<const T>()) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::shared_ptr<const T> Get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void Set(T value) {
    auto next = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mutex_);
    value_.swap(next);
  }
  // Copies the current version, lets `change` edit the copy and publishes it. Writers
  // that update only some fields use this so that two of them cannot lose each other's
  // change.
  template <typename Change>
  void Update(Change&& change) {
    std::lock_guard lock(mutex_);
    T copy = *value_;
    change(copy);
    value_ = std::make_shared<const T>(std::move(copy));
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

// The configuration row as the bot uses it: keyboards ready for request addresses,
// limits, contacts and the feed's address.
struct TableConfig {
  // The betting-open announcement's inline keyboard, URL-encoded (the default one until a
  // configuration row replaces it with its anniuyangshi as stored).
  std::string inline_keyboard;
  // The betting prompt's reply keyboard: encoded, side emoji applied; empty until loaded.
  std::string reply_keyboard;
  // Readable; the customer-service contact filled in when the row is loaded.
  std::string balance_refusal;
  int32_t member_limit = 0;  // single-member stake limit per game
  int32_t side_limit = 0;    // single-side limit as configured (raised per game by betting)
  std::string kefu1, kefu2;
  std::string deposit_group;
  std::string usdt;
  std::string huiwang_account;
  std::string huiwang_holder;
  std::string feed_url;    // wsUrl
  std::string feed_token;  // wsToken
};

// The three operator switches (the window's check boxes, the console's on/off words).
struct OperatorSwitches {
  std::atomic<bool> show_feed_data{false};      // log every feed message
  std::atomic<bool> show_telegram_data{false};  // log every webhook update
  std::atomic<bool> handoff{true};              // webhook bets go to the hand-off queue
};

struct RuntimeState {
  Snapshot<TableConfig> config;
  Snapshot<core::BettingWindow> window;
  // Set by the live-video signal (webhook GET), cleared by the lifecycle once betting
  // has opened.
  std::atomic<bool> video_ready{false};
  // True until the first betting open after start: that one does not wait for the signal.
  std::atomic<bool> skip_video_wait{true};
  OperatorSwitches switches;
};

}  // namespace tablebot::base
