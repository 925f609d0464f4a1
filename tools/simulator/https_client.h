// HTTPS requests from the simulators to the bot's webhook server, always with the peer's
// certificate and host name verified against a given CA file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace httplib {
class SSLClient;
}

namespace tablebot::sim {

struct HttpsTarget {
  std::string host;
  int port = 443;
  std::string path = "/";  // path and query, as sent in the request line
};

// Accepts "https://host[:port][/path[?query]]" only.
std::optional<HttpsTarget> ParseHttpsUrl(std::string_view url);

struct HttpsAnswer {
  int status = 0;     // 0 when no answer arrived
  std::string error;  // transport failure, empty on an answer
  std::string body;
};

// One client per target; one connection per request. Not thread-safe: use it
// from one thread at a time.
class HttpsClient {
 public:
  HttpsClient(const HttpsTarget& target, const std::string& ca_file);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  HttpsAnswer Get(const std::string& path);
  // POSTs a JSON body; `secret_token` goes into X-Telegram-Bot-Api-Secret-Token when set.
  HttpsAnswer PostJson(const std::string& path, const std::string& body,
                       const std::string& secret_token);

 private:
  std::unique_ptr<httplib::SSLClient> client_;
};

}  // namespace tablebot::sim
