// The one HTTP transport every Bot API request goes through.
//
// Thread-safe: a request takes a curl handle of its own for its duration and hands it back
// afterwards, so that the handle's open connection serves a later request without a new
// TCP and TLS handshake (a few idle handles at most).
// TLS peer and host are always verified (TelegramSettings::ca_file may name the bundle to
// trust), and both a connect time-out and an overall time-out bound every request.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/metrics.h"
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
  // `metrics`, when given, hears how every request ended (not those cut by
  // CancelRequests); it must outlive the transport.
  explicit CurlTransport(const base::TelegramSettings& settings, base::Metrics* metrics = nullptr);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  std::string HttpRequest(const std::string& url, Method method, const std::string& body,
                          const std::string& headers) override;
  // Ends a request in progress at once (its answer is "") and fails every later one: for a
  // shutdown that must not wait for a network time-out. Any thread.
  void CancelRequests();

  // For curl's socket callbacks only (`address` is a curl_sockaddr): every socket this
  // transport's handles open is known, so that CancelRequests can shut it down and wake
  // the request that waits on it. -1 when no socket was opened.
  static int OpenSocketFor(void* transport, int purpose, const void* address);
  static int CloseSocketFor(void* transport, int socket);

 private:
  void* TakeIdleHandle();
  void KeepIdle(void* handle);
  void Count(base::BotApiAnswer answer) const;

  std::string ca_file_;
  long connect_timeout_s_;
  long request_timeout_s_;
  base::Metrics* const metrics_;
  std::atomic<bool> cancelled_{false};

  // Handles between requests, each with its open connection. A handle is in here or in
  // the hands of exactly one request, never both.
  std::mutex idle_mutex_;
  std::vector<void*> idle_;  // CURL*

  // The sockets open now (in flight or kept with an idle handle). A socket leaves the set
  // before it is closed, under the lock, so a shutdown never hits a reused descriptor.
  std::mutex sockets_mutex_;
  std::set<int> sockets_;
};

}  // namespace tablebot::telegram
