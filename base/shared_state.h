// The process-wide state through which the threads cooperate.
//
// One instance, owned by the host and passed by reference. Every flag and number is an
// atomic; every text is a SharedText, replaced whole by its writer, so a reader sees
// either the old or the new value, never a mix. No lock is held across any other call.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace tablebot::base {

class SharedText {
 public:
  SharedText() = default;
  explicit SharedText(std::string value) : value_(std::move(value)) {}
  SharedText(const SharedText&) = delete;
  SharedText& operator=(const SharedText&) = delete;

  std::string Get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void Set(std::string value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  std::string value_;
};

// The three operator switches (the window's check boxes, the console's on/off words).
struct OperatorSwitches {
  std::atomic<bool> show_feed_data{false};      // log every feed message
  std::atomic<bool> show_telegram_data{false};  // log every webhook update
  std::atomic<bool> handoff{true};              // webhook bets go to the hand-off queue
};

struct SharedState {
  // The game that takes bets; empty when none. Written by the game lifecycle.
  SharedText CurrentGameNumber;

  std::atomic<int32_t> SingleSideLimit{0};
  std::atomic<int32_t> SingleMemberLimit{0};

  // Keyboards: InlineKeyboardJson is URL-encoded by PrepareMessageTexts, or replaced by
  // the configuration's anniuyangshi as stored; ReplyKeyboardJson is encoded, emoji applied.
  SharedText InlineKeyboardJson;
  SharedText ReplyKeyboardJson;

  // URL-encoded fragments made by PrepareMessageTexts.
  SharedText PleaseBetText;
  SharedText BalanceLineHead;
  SharedText StrongClose;
  SharedText BankerLineHead;
  SharedText PlayerLineHead;
  SharedText TieLineHead;
  SharedText BankerPairLineHead;
  SharedText PlayerPairLineHead;
  SharedText LuckySixLineHead;
  // Rebuilt, URL-encoded, at every betting open.
  SharedText BetConfirmationHeader;

  // Refusals: the *Encoded ones are URL-encoded by PrepareMessageTexts and sent with
  // SendReplyEncoded; the readable ones are sent with SendReplyText.
  SharedText MinStakeRefusalEncoded;
  SharedText BothMainSidesRefusalEncoded;
  SharedText BankerMaxRefusalEncoded;
  SharedText PlayerMaxRefusalEncoded;
  SharedText TieMaxRefusalEncoded;
  SharedText PairMaxRefusalEncoded;
  SharedText SanbaoMaxRefusalEncoded;
  SharedText LuckySixMaxRefusalEncoded;
  SharedText ClosedRefusalEncoded;
  SharedText BothMainSidesRefusal;  // readable
  SharedText BalanceRefusal;        // readable; "aaaaaa" filled with kefu1 by LoadConfiguration

  // Betting window.
  std::atomic<int32_t> BettingClosed{0};
  std::atomic<int32_t> WaitOver{0};
  std::atomic<int32_t> VideoReady{0};
  std::atomic<int32_t> AnnouncementMessageId{0};
  std::atomic<double> BettingDeadline{0};  // Unix seconds
  std::atomic<double> BettingOpenedAt{0};  // Unix seconds

  // Polling intake.
  std::atomic<int32_t> PollingActive{0};
  std::atomic<int64_t> UpdateOffset{0};

  // The configuration row (pz_info), texts as read.
  SharedText Kefu1;
  SharedText Kefu2;
  SharedText ShangXiaFenGongQun;
  SharedText Usdt;
  SharedText HuiWangZhangHu;
  SharedText HuiWangHuMing;
  SharedText FeedUrl;    // wsUrl; ConnectFeed appends "/" when missing
  SharedText FeedToken;  // wsToken

  OperatorSwitches switches;
};

}  // namespace tablebot::base
