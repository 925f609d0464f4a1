// Bot API request rate over plain HTTP and over TLS: N confirmation replies (sendMessage in
// the confirmation's own form) sent one after another from one thread, as the outbound
// queue's sending thread does, to the Bot API stand-in with its flood limits off.
//
//   build/bench/bot_api_bench [--requests 1000]
//
// Prints requests per second and the time per request (p50, p99) for each, and the ratio
// of the TLS rate to the plain rate. Each run starts with a few requests that are not
// counted, so that both measure the steady state.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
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

std::optional<RunFigures> Run(bool tls, int requests) {
  testing::BotApiStandin::Options options;
  options.tls = tls;
  options.keep_alive = true;  // as Telegram's servers do
  base::TelegramSettings telegram;
  if (tls) {
    const testing::TestCerts& certs = testing::SharedTestCerts();
    if (!certs.ok()) {
      std::fprintf(stderr, "no test certificates: %s\n", certs.error.c_str());
      return std::nullopt;
    }
    options.cert_file = certs.cert_file;
    options.key_file = certs.key_file;
    telegram.ca_file = certs.ca_file;
  }
  botapi::Transcript::Options group;
  group.chat_id = kChat;
  group.chat_per_minute = 0;
  group.overall_per_second = 0;
  botapi::Transcript transcript(group);
  testing::BotApiStandin standin(options);
  standin.SetResponder([&transcript](const testing::RecordedRequest& request) {
    return transcript.Answer(request);
  });
  if (!standin.Start()) {
    std::fprintf(stderr, "the stand-in did not start\n");
    return std::nullopt;
  }
  telegram.token = standin.Token();
  telegram.group_chat_id = kChat;
  telegram.api_base_url = standin.BaseUrl();
  telegram::CurlTransport transport(telegram);
  telegram::rg_bot8 bot(telegram, transport);

  RunFigures figures;
  std::vector<double> took_ms;
  took_ms.reserve(static_cast<size_t>(requests));
  Clock::time_point start;
  for (int i = -kWarmUp; i < requests; ++i) {
    if (i == 0) start = Clock::now();
    const std::string text = telegram::UrlEncodeText("<b>会员" + std::to_string(i + kWarmUp) +
                                                     "</b> 庄 100 下注成功\n余额 99900");
    const Clock::time_point before = Clock::now();
    const std::string answer =
        bot.SendConfirmationReply(text, std::to_string(100000 + i + kWarmUp));
    if (i < 0) continue;
    took_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    if (!telegram::ResponseOk(answer)) ++figures.failed;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.per_second = seconds > 0 ? requests / seconds : 0;
  figures.p50_ms = Percentile(took_ms, 0.50);
  figures.p99_ms = Percentile(took_ms, 0.99);
  return figures;
}

void Print(const char* name, const RunFigures& f) {
  std::printf("  %-6s %9.0f requests/s   p50 %7.3f ms   p99 %7.3f ms   failed %d\n", name,
              f.per_second, f.p50_ms, f.p99_ms, f.failed);
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 1000;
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
  std::printf("bot_api_bench: %d confirmation replies from one thread, flood limits off\n",
              requests);
  const std::optional<RunFigures> plain = Run(false, requests);
  const std::optional<RunFigures> tls = Run(true, requests);
  if (!plain || !tls) return 1;
  Print("plain", *plain);
  Print("TLS", *tls);
  std::printf("  ratio TLS/plain: %.2f\n",
              plain->per_second > 0 ? tls->per_second / plain->per_second : 0.0);
  return plain->failed == 0 && tls->failed == 0 ? 0 : 1;
}
