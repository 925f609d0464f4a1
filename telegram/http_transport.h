// The one HTTP transport every Bot API request goes through.
//
// Thread-safe: each request makes and releases its own curl handle. TLS peer and host
// are always verified (TelegramSettings::ca_file may name the bundle to trust), and
// both a connect time-out and an overall time-out bound every request.
#pragma once

#include <atomic>
#include <string>

#include "base/settings.h"

namespace tablebot::telegram {

enum class Method { kGet, kPost };

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Returns the response body bytes ("" when the transfer failed). `headers` holds
  // extra header lines separated by CR LF; empty lines are skipped.
  virtual std::string HttpRequest(const std::string& url, Method method, const std::string& body,
                                  const std::string& headers) = 0;
};

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(const base::TelegramSettings& settings);
  std::string HttpRequest(const std::string& url, Method method, const std::string& body,
                          const std::string& headers) override;
  // Ends a request in progress at once (its answer is "") and fails every later one: for a
  // shutdown that must not wait for a network time-out. Any thread.
  void CancelRequests() { cancelled_.store(true); }

 private:
  std::string ca_file_;
  long connect_timeout_s_;
  long request_timeout_s_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace tablebot::telegram
