#include "telegram/webhook_intake.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <iterator>

#include "base/full_width.h"
#include "base/text_tools.h"
#include "telegram/encoding.h"
#include "telegram/update_record.h"

namespace tablebot::telegram {
namespace {

constexpr int64_t kRefusalLogIntervalMs = 10000;

void AnswerOk(platform::WebResponse& response) {
  response.status = 200;
  response.content_type = "html";
  response.body = "ok";
}

std::string AsciiLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return text;
}

// A plain file name: no directory part, no way to climb out of the bundle directory.
std::string PlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
    return "";
  }
  return name;
}

std::string BundlePath(const base::WebhookSettings& settings, const std::string& name) {
  if (name.empty()) return "";
  std::string dir = settings.bundle_dir;
  if (dir.empty() || dir.front() != '/') dir = base::ProgramDirectory() + dir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + name;
}

// "::ffff:127.0.0.1" (an IPv4 peer on a dual-stack socket) compares as "127.0.0.1".
std::string NormalAddress(std::string address) {
  constexpr std::string_view kMapped = "::ffff:";
  if (address.size() > kMapped.size() && address.compare(0, kMapped.size(), kMapped) == 0 &&
      address.find('.') != std::string::npos) {
    address.erase(0, kMapped.size());
  }
  return address;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool LooksLikeBet(std::string_view text) {
  const std::string folded = base::FoldFullWidth(text);
  const bool digit =
      std::any_of(folded.begin(), folded.end(), [](char c) { return c >= '0' && c <= '9'; });
  return HasBetPrefix(AsciiLower(folded)) && (digit || base::HasOtherScriptDigit(folded));
}

void PassButtonPress(const UpdateRecord& update, ButtonSink* buttons) {
  // Without an id there is nothing to answer.
  if (buttons == nullptr || !update.is_callback || update.callback_query_id.empty()) return;
  buttons->HandleButtonPress(ButtonPress{update.callback_query_id, update.callback_data,
                                         std::to_string(update.callback_from_id),
                                         update.callback_from_first_name, update.chat_id});
}

bool IsRoadsRequest(const std::string& text) {
  std::string_view word = text;
  while (!word.empty() && (word.front() == ' ' || word.front() == '\n')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == ' ' || word.back() == '\n')) word.remove_suffix(1);
  return word == kRoadsRequestWord;
}

bool PassRoadsRequest(const UpdateRecord& update, ButtonSink* buttons) {
  if (!IsRoadsRequest(update.text)) return false;
  if (buttons != nullptr) {
    buttons->HandleButtonPress(ButtonPress{.data = kRoadsButtonData,
                                           .member_id = std::to_string(update.from_id),
                                           .member_name = update.from_first_name,
                                           .chat_id = update.chat_id,
                                           .typed = true});
  }
  return true;
}

std::string RemoveSideEmoji(std::string_view json_text) {
  static constexpr std::array<std::string_view, 10> kForms = {
      "\\ud83d\\udd34",           "\\ud83d\\udd35",   "\\ud83d\\udfe2",   "\\u2764\\ufe0f",
      "\\ud83d\\udc99",           "\xF0\x9F\x94\xB4", "\xF0\x9F\x94\xB5", "\xF0\x9F\x9F\xA2",
      "\xE2\x9D\xA4\xEF\xB8\x8F", "\xF0\x9F\x92\x99"};
  std::string text(json_text);
  for (std::string_view form : kForms) text = base::ReplaceAll(text, form, "");
  return text;
}

bool SecretEquals(std::string_view given, std::string_view expected) {
  // Hash both so that the comparison takes the same time whatever the lengths.
  unsigned char a[EVP_MAX_MD_SIZE];
  unsigned char b[EVP_MAX_MD_SIZE];
  unsigned int a_len = 0;
  unsigned int b_len = 0;
  if (EVP_Digest(given.data(), given.size(), a, &a_len, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(expected.data(), expected.size(), b, &b_len, EVP_sha256(), nullptr) != 1 ||
      a_len != b_len) {
    return false;
  }
  return CRYPTO_memcmp(a, b, a_len) == 0 && given.size() == expected.size();
}

int64_t ParseChatId(const std::string& text) {
  if (text.empty()) return 0;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size() || text.size() - i > 18) return 0;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    value = value * 10 + (text[i] - '0');
  }
  return text[0] == '-' ? -value : value;
}

WebhookIntake::WebhookIntake(const base::Settings& settings, base::RuntimeState& state,
                             base::OperatorLog& log, BetSink& bets, HandoffQueue& handoff,
                             ButtonSink* buttons, base::Metrics* metrics)
    : state_(state),
      log_(log),
      bets_(bets),
      handoff_(handoff),
      buttons_(buttons),
      metrics_(metrics),
      group_chat_id_(ParseChatId(settings.telegram.group_chat_id)),
      secret_token_(settings.webhook.secret_token),
      path_(settings.webhook.path),
      video_signal_key_(settings.webhook.video_signal_key),
      video_signal_allow_(settings.webhook.video_signal_allow),
      bundle_file_name_(PlainFileName(settings.webhook.bundle_file_name)),
      bundle_path_(BundlePath(settings.webhook, bundle_file_name_)) {}

bool WebhookIntake::VideoSignalAllowed(const platform::WebRequest& request) const {
  if (!video_signal_key_.empty() && SecretEquals(request.Query("key"), video_signal_key_)) {
    return true;
  }
  const std::string peer = NormalAddress(request.remote_address);
  return std::find(video_signal_allow_.begin(), video_signal_allow_.end(), peer) !=
         video_signal_allow_.end();
}

void WebhookIntake::Count(base::WebhookOutcome outcome) const {
  if (metrics_ != nullptr) metrics_->delivery().WebhookRequest(outcome);
}

void WebhookIntake::HandleWebhookGet(const platform::WebRequest& request,
                                     platform::WebResponse& response) {
  Count(AnswerGet(request, response));
}

void WebhookIntake::HandleWebhookPost(const platform::WebRequest& request,
                                      platform::WebResponse& response) {
  // A post Telegram delivers again is known by its update id before any work: answered
  // and counted, nothing decoded, logged or booked. Only an authentic post of a serving
  // instance is looked at; only one answered 200 is remembered (a 500 is delivered again
  // for real). A post to another path than the group's is refused before all that.
  if (!OnWebhookPath(request)) {
    RefuseWrongPath(request, response);
    return;
  }
  const bool serving = fence_ == nullptr || fence_->Serving();
  const int64_t update_id = serving && HasSecret(request) ? LeadingUpdateId(request.body) : 0;
  const uint64_t key = RecentUpdates::KeyOf(update_id, request.body);
  if (update_id != 0 && recent_updates_.Seen(key)) {
    AnswerOk(response);
    Count(base::WebhookOutcome::kRedelivered);
    return;
  }
  const base::WebhookOutcome outcome = AnswerPost(request, response);
  if (update_id != 0 && response.status == 200 && outcome != base::WebhookOutcome::kMalformed) {
    recent_updates_.Remember(key);
  }
  Count(outcome);
}

base::WebhookOutcome WebhookIntake::AnswerGet(const platform::WebRequest& request,
                                              platform::WebResponse& response) {
  // Static files were answered by the server before this handler runs.
  response.status = 200;
  response.content_type = "html";
  const std::string& path = request.path;  // already percent-decoded

  base::WebhookOutcome outcome = base::WebhookOutcome::kOtherGet;
  if (path.find("/videoisok") != std::string::npos) {
    if (VideoSignalAllowed(request)) {
      state_.video_ready.store(true);
      response.body = "ok";
      return base::WebhookOutcome::kVideoSignal;
    }
    // Without this line every later game waits the whole video time without a word.
    LogRefusal(refused_video_signals_,
               "/videoisok refused (no webhook.video_signal_key given and the address is not in "
               "webhook.video_signal_allow)",
               request);
    outcome = base::WebhookOutcome::kVideoSignalRefused;
  }
  if (!bundle_file_name_.empty() && path.find(bundle_file_name_) != std::string::npos) {
    // The file name comes from the settings only; the request merely asks for it.
    std::ifstream in(bundle_path_, std::ios::binary);
    std::string bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    response.content_type = "pem";
    response.body = std::move(bytes);
    return outcome;
  }
  response.body = kGenericGetAnswer;
  return outcome;
}

void WebhookIntake::LogRefusal(RefusalLog& kind, const std::string& what,
                               const platform::WebRequest& request) {
  const int64_t now = NowMs();
  int64_t last = kind.last_ms.load();
  if (last != 0 && now - last < kRefusalLogIntervalMs) {
    kind.unlogged.fetch_add(1);
    return;
  }
  if (!kind.last_ms.compare_exchange_strong(last, now)) {
    kind.unlogged.fetch_add(1);
    return;
  }
  const int64_t earlier = kind.unlogged.exchange(0);
  std::string line = what + " from " + NormalAddress(request.remote_address);
  if (earlier > 0) line += "; " + std::to_string(earlier) + " more refused before it";
  log_.AppendLog(base::LogLevel::kWarn, line);
}

bool WebhookIntake::HasSecret(const platform::WebRequest& request) const {
  return !secret_token_.empty() && request.HasHeader(kSecretTokenHeader) &&
         SecretEquals(request.Header(kSecretTokenHeader), secret_token_);
}

void WebhookIntake::RefuseWithoutSecret(const platform::WebRequest& request,
                                        platform::WebResponse& response) {
  response.status = 401;
  response.content_type = "html";
  response.body = "";
  LogRefusal(refused_posts_, "webhook POST refused (missing or wrong secret token)", request);
}

void WebhookIntake::RefuseWrongPath(const platform::WebRequest& request,
                                    platform::WebResponse& response) {
  response.status = 404;
  response.content_type = "html";
  response.body = "";
  // The path asked for is a stranger's text: counted, never written into the log.
  LogRefusal(wrong_path_posts_, "webhook POST refused (not to webhook.path)", request);
  Count(base::WebhookOutcome::kWrongPath);
}

bool WebhookIntake::CheckWebhookPostHead(const platform::WebRequest& request,
                                         platform::WebResponse& response) {
  if (!OnWebhookPath(request)) {
    // The server refuses such a head by this call alone; the POST handler never runs.
    RefuseWrongPath(request, response);
    return false;
  }
  if (HasSecret(request)) return true;
  RefuseWithoutSecret(request, response);
  // The server refuses such a head by this call alone; the POST handler never runs.
  Count(base::WebhookOutcome::kForged);
  return false;
}

base::WebhookOutcome WebhookIntake::AnswerPost(const platform::WebRequest& request,
                                               platform::WebResponse& response) {
  // Only Telegram knows the secret registered with setWebhook; anything else is not
  // decoded, logged as data or handled. The server already refused such a request at its
  // head; this holds for any other caller of the handler.
  if (!HasSecret(request)) {
    RefuseWithoutSecret(request, response);
    return base::WebhookOutcome::kForged;
  }
  if (fence_ != nullptr && !fence_->Serving()) {
    response.status = 503;
    response.content_type = "html";
    response.body = "not serving";
    LogRefusal(not_serving_posts_,
               "webhook: update answered 503 (this instance does not hold the group's lease "
               "now; Telegram delivers it again)",
               request);
    return base::WebhookOutcome::kNotServing;
  }
  if (request.names_static_file) {
    AnswerOk(response);
    log_.AppendLog("代表目前请求的是文件，并且文件是存在的。");
    return base::WebhookOutcome::kMalformed;
  }
  if (request.content_length && request.body.size() < *request.content_length) {
    AnswerOk(response);
    log_.AppendLog("POST数据组装处理");
    return base::WebhookOutcome::kMalformed;
  }

  response.content_type = "html";
  const std::string text = RemoveSideEmoji(DecodeBody(request.body));
  if (state_.switches.show_telegram_data.load()) {
    log_.AppendLog("电报数据:" + text + "----" + std::to_string(request.body.size()));
  }
  const UpdateRecord update = DecodeWebhookUpdate(text);

  if (update.is_callback) {
    PassButtonPress(update, buttons_);
    AnswerOk(response);
    return base::WebhookOutcome::kButton;
  }
  if (PassStaffMessage(update, staff_gate_, staff_desk_)) {
    AnswerOk(response);
    return base::WebhookOutcome::kOtherChat;
  }
  if (group_chat_id_ == 0 || update.chat_id != group_chat_id_ || update.is_callback) {
    AnswerOk(response);
    // Every update Telegram sends has an update_id.
    return update.update_id == 0 ? base::WebhookOutcome::kMalformed
                                 : base::WebhookOutcome::kOtherChat;
  }
  if (PassRoadsRequest(update, buttons_)) {
    AnswerOk(response);
    return base::WebhookOutcome::kButton;
  }
  // Full-width letters count as their ASCII forms ("Ｚ１００" is a bet).
  if (!HasBetPrefix(AsciiLower(base::FoldFullWidth(update.text)))) {
    AnswerOk(response);
    return base::WebhookOutcome::kChatIgnored;
  }
  // One snapshot: the game the bet is taken for is the one whose window admitted it.
  const std::shared_ptr<const core::BettingWindow> window = state_.window.Get();
  IncomingBet bet{update.text, std::to_string(update.from_id), std::to_string(update.message_id),
                  update.from_first_name, window->game};
  bet.received_at = std::chrono::steady_clock::now();
  const core::WindowPlace place = core::PlaceInWindow(*window, update.date);
  if (place != core::WindowPlace::kInside) {
    // A chat line that merely starts like a bet ("hello") is not answered; a bet is told
    // betting is closed, except one typed before this window opened (a backlog), which
    // is only logged.
    if (LooksLikeBet(update.text)) {
      bets_.RefuseOutsideWindow(bet, place, place != core::WindowPlace::kBeforeOpening);
    }
    AnswerOk(response);
    return base::WebhookOutcome::kBetNotTaken;
  }

  if (state_.switches.handoff.load()) {
    // Once the queue is closed (shutting down) the bet runs here rather than being lost.
    if (!handoff_.Push(bet)) bets_.HandleRelayedBet(bet);
  } else {
    bets_.HandleBetMessage(bet);
  }
  AnswerOk(response);
  return base::WebhookOutcome::kBet;
}

}  // namespace tablebot::telegram
