// Bot API request rate over plain HTTP and over TLS: N confirmation replies (sendMessage in
// the confirmation's own form) sent one after another from one thread, as the outbound
// queue's sending thread does, to the Bot API stand-in with its flood limits off.
//
//   build/bench/bot_api_bench [--requests 2000]
//
// Prints requests per second and the time per request (p50, p99) for each, and the ratio
// of the TLS rate to the plain rate (also from the p50 times, which a busy machine disturbs
// less). Both start with a few requests that are not counted, so that both measure the
// steady state, and then take turns of ten requests.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "telegram/bot_api.h"
#include "telegram/encoding.h"
#include "telegram/http_transport.h"
#include "tests/support/bot_api_standin.h"
#include "tests/support/test_certs.h"
#include "tools/botapi/transcript.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tablebot;

constexpr const char* kChat = "-1001234567890";
constexpr int kWarmUp = 20;

constexpr int kTurn = 10;  // requests to one endpoint before the other takes its turn

struct RunFigures {
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  int failed = 0;
};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
  return values[at];
}

// One stand-in (plain or TLS, flood limits off, connections kept open as Telegram's
// servers keep them) and the transport and request forms that talk to it.
class Endpoint {
 public:
  explicit Endpoint(bool tls) : tls_(tls) {}

  bool Start() {
    testing::BotApiStandin::Options options;
    options.tls = tls_;
    options.keep_alive = true;
    if (tls_) {
      const testing::TestCerts& certs = testing::SharedTestCerts();
      if (!certs.ok()) {
        std::fprintf(stderr, "no test certificates: %s\n", certs.error.c_str());
        return false;
      }
      options.cert_file = certs.cert_file;
      options.key_file = certs.key_file;
      telegram_.ca_file = certs.ca_file;
    }
    botapi::Transcript::Options group;
    group.chat_id = kChat;
    group.chat_per_minute = 0;
    group.overall_per_second = 0;
    transcript_ = std::make_unique<botapi::Transcript>(group);
    standin_ = std::make_unique<testing::BotApiStandin>(options);
    standin_->SetResponder(
        [this](const testing::RecordedRequest& request) { return transcript_->Answer(request); });
    if (!standin_->Start()) {
      std::fprintf(stderr, "the stand-in did not start\n");
      return false;
    }
    telegram_.token = standin_->Token();
    telegram_.group_chat_id = kChat;
    telegram_.api_base_url = standin_->BaseUrl();
    transport_ = std::make_unique<telegram::CurlTransport>(telegram_);
    bot_ = std::make_unique<telegram::BotApi>(telegram_, *transport_);
    return true;
  }

  // Sends `count` confirmation replies; records each one's time unless `warm_up`.
  void Send(int count, bool warm_up) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
      ++sent_;
      const std::string text = telegram::UrlEncodeText("<b>会员" + std::to_string(sent_) +
                                                       "</b> 庄 100 下注成功\n余额 99900");
      const Clock::time_point before = Clock::now();
      const std::string answer = bot_->SendConfirmationReply(text, std::to_string(100000 + sent_));
      if (warm_up) continue;
      took_ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
      if (!telegram::ResponseOk(answer)) ++failed_;
    }
    if (!warm_up) seconds_ += std::chrono::duration<double>(Clock::now() - start).count();
  }

  RunFigures Figures() const {
    RunFigures f;
    f.per_second = seconds_ > 0 ? took_ms_.size() / seconds_ : 0;
    f.p50_ms = Percentile(took_ms_, 0.50);
    f.p99_ms = Percentile(took_ms_, 0.99);
    f.failed = failed_;
    return f;
  }

 private:
  bool tls_;
  base::TelegramSettings telegram_;
  // Declared in the order they are built; the transport closes its connections before the
  // stand-in stops, so stopping does not wait for them to idle out.
  std::unique_ptr<botapi::Transcript> transcript_;
  std::unique_ptr<testing::BotApiStandin> standin_;
  std::unique_ptr<telegram::CurlTransport> transport_;
  std::unique_ptr<telegram::BotApi> bot_;
  int sent_ = 0;
  int failed_ = 0;
  double seconds_ = 0;
  std::vector<double> took_ms_;
};

void Print(const char* name, const RunFigures& f) {
  std::printf("  %-6s %9.0f requests/s   p50 %7.3f ms   p99 %7.3f ms   failed %d\n", name,
              f.per_second, f.p50_ms, f.p99_ms, f.failed);
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 2000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--requests" && i + 1 < argc) {
      requests = std::atoi(argv[++i]);
    } else {
      requests = 0;
      break;
    }
  }
  if (requests <= 0) {
    std::fprintf(stderr, "usage: %s [--requests N]\n", argv[0]);
    return 2;
  }
  std::printf("bot_api_bench: %d confirmation replies each way from one thread, flood limits off\n",
              requests);
  Endpoint plain_endpoint(false);
  Endpoint tls_endpoint(true);
  if (!plain_endpoint.Start() || !tls_endpoint.Start()) return 1;
  plain_endpoint.Send(kWarmUp, true);
  tls_endpoint.Send(kWarmUp, true);
  // Short turns, so that what else the machine does falls on both alike.
  for (int left = requests; left > 0; left -= kTurn) {
    plain_endpoint.Send(std::min(left, kTurn), false);
    tls_endpoint.Send(std::min(left, kTurn), false);
  }
  const RunFigures plain = plain_endpoint.Figures();
  const RunFigures tls = tls_endpoint.Figures();
  Print("plain", plain);
  Print("TLS", tls);
  std::printf("  ratio TLS/plain: %.2f\n",
              plain.per_second > 0 ? tls.per_second / plain.per_second : 0.0);
  // The rate suffers from every pause that other programs impose on one side; the
  // median request does not.
  std::printf("  ratio TLS/plain of the p50 times' rates: %.2f\n",
              tls.p50_ms > 0 ? plain.p50_ms / tls.p50_ms : 0.0);
  return plain.failed == 0 && tls.failed == 0 ? 0 : 1;
}
