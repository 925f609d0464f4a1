// The webhook's request handlers: Telegram's update POSTs, the live-video signal
// (GET "/videoisok"), the certificate bundle download and any other GET.
//
// Threads: both handlers run on the HTTPS server's worker threads, several at once.
// They read the betting window as one snapshot, hand bets to the hand-off
// queue or run them on the calling thread, and keep no mutable state of their own
// besides the rate limit of the refusal log line (atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/lease_fence.h"
#include "base/metrics.h"
#include "base/operator_log.h"
#include "base/runtime_state.h"
#include "base/settings.h"
#include "platform/https_server.h"
#include "telegram/bet_sink.h"
#include "telegram/button_sink.h"
#include "telegram/handoff_queue.h"
#include "telegram/recent_updates.h"
#include "telegram/staff_sink.h"
#include "telegram/update_record.h"

namespace tablebot::telegram {

inline constexpr const char* kSecretTokenHeader = "X-Telegram-Bot-Api-Secret-Token";
inline constexpr const char* kGenericGetAnswer = "test 数字证书 GET";

// Removes the five emoji that the side tokens stand for, both as the JSON escapes
// Telegram writes ("\ud83d\udd34" ...) and as their raw UTF-8 bytes. Removing a whole
// escape or a whole UTF-8 sequence cannot change the JSON's structure.
std::string RemoveSideEmoji(std::string_view json_text);

// Equal contents, compared in time that does not depend on where they differ.
bool SecretEquals(std::string_view given, std::string_view expected);

// Hands a decoded callback query to `buttons` (when both exist); both intakes use it.
void PassButtonPress(const UpdateRecord& update, ButtonSink* buttons);
// A group message that is the roads word goes to `buttons` as a typed request; true when
// it was that word (handled, whether or not there is a sink). Both intakes use it.
bool PassRoadsRequest(const UpdateRecord& update, ButtonSink* buttons);

// A bet token at the start (ASCII letters in either case, full-width forms as ASCII) and
// a digit of any script: a message that outside the window is answered or logged.
bool LooksLikeBet(std::string_view text);

// The group's chat id as a number; 0 when the text is not a decimal integer.
int64_t ParseChatId(const std::string& text);

class WebhookIntake {
 public:
  // `buttons` may be null: presses are then answered by nobody (the button spins).
  // `metrics`, when given, counts every request by its outcome.
  WebhookIntake(const base::Settings& settings, base::RuntimeState& state, base::OperatorLog& log,
                BetSink& bets, HandoffQueue& handoff, ButtonSink* buttons = nullptr,
                base::Metrics* metrics = nullptr);

  void HandleWebhookGet(const platform::WebRequest& request, platform::WebResponse& response);
  void HandleWebhookPost(const platform::WebRequest& request, platform::WebResponse& response);
  // Runs on a POST's head, before any byte of its body is read: false (with a 404 in
  // `response`) when webhook.path is set and the post is to another path, or (with a 401)
  // when the secret token is missing or wrong, so that a stranger's body is never received.
  bool CheckWebhookPostHead(const platform::WebRequest& request, platform::WebResponse& response);
  // Once this instance no longer serves the group (its lease lapsed or was taken), an
  // authentic post is answered 503 instead of 200, so that Telegram delivers it again, to
  // whichever instance serves by then, rather than it being dropped here. Set before the
  // server starts; the fence outlives the intake.
  void SetFence(const base::LeaseFence* fence) { fence_ = fence; }
  // Messages from the admin chats go to `desk` when `gate` admits them and are dropped
  // otherwise; without both (the default) an admin chat is just another chat. Set before
  // the server starts; both must outlive the intake.
  void SetStaffDesk(StaffGate* gate, StaffSink* desk) {
    staff_gate_ = gate;
    staff_desk_ = desk;
  }

 private:
  // At most one line per interval for each kind of refusal, counting the ones it held
  // back: anyone can reach the address, and a flood must not flood the operator's log.
  struct RefusalLog {
    std::atomic<int64_t> last_ms{0};
    std::atomic<int64_t> unlogged{0};
  };

  // The handlers' work; the public ones count what it returns.
  base::WebhookOutcome AnswerGet(const platform::WebRequest& request,
                                 platform::WebResponse& response);
  base::WebhookOutcome AnswerPost(const platform::WebRequest& request,
                                  platform::WebResponse& response);
  void Count(base::WebhookOutcome outcome) const;
  bool VideoSignalAllowed(const platform::WebRequest& request) const;
  void LogRefusal(RefusalLog& kind, const std::string& what, const platform::WebRequest& request);
  bool HasSecret(const platform::WebRequest& request) const;
  // The 401 and its (rate-limited) log line.
  void RefuseWithoutSecret(const platform::WebRequest& request, platform::WebResponse& response);
  // Whether a POST is to webhook.path (any path when it is not set).
  bool OnWebhookPath(const platform::WebRequest& request) const {
    return path_.empty() || request.path == path_;
  }
  // The 404 and its (rate-limited) log line, counted.
  void RefuseWrongPath(const platform::WebRequest& request, platform::WebResponse& response);

  base::RuntimeState& state_;
  base::OperatorLog& log_;
  BetSink& bets_;
  HandoffQueue& handoff_;
  ButtonSink* const buttons_;
  base::Metrics* const metrics_;

  const int64_t group_chat_id_;
  const std::string secret_token_;
  const std::string path_;  // webhook.path; "" answers every path
  const std::string video_signal_key_;
  const std::vector<std::string> video_signal_allow_;
  const std::string bundle_file_name_;  // "" when not configured or not a plain file name
  const std::string bundle_path_;

  RefusalLog refused_posts_;
  RefusalLog wrong_path_posts_;
  RefusalLog refused_video_signals_;
  RefusalLog not_serving_posts_;
  RecentUpdates recent_updates_;  // posts answered lately, for Telegram's re-deliveries
  const base::LeaseFence* fence_ = nullptr;
  StaffGate* staff_gate_ = nullptr;
  StaffSink* staff_desk_ = nullptr;
};

}  // namespace tablebot::telegram
