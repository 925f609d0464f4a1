// A local stand-in of the Telegram Bot API for tests and the demo.
//
// An in-process HTTP or HTTPS server (cpp-httplib) on 127.0.0.1 with an ephemeral
// port. It serves /bot<token>/<method> like Telegram: a wrong token gets 401, any other
// path 404, both as Telegram's JSON. Every request is recorded (method, path, the raw
// query in order and its decoded parameters, headers, body) and answered with
// programmable JSON: scripted answers queued per Bot API method, then an optional
// responder, then plausible defaults (getMe: a bot that reads every group message;
// getChatMember: a member; getWebhookInfo: the latest setWebhook's address, nothing
// pending).
//
// Thread-safe: the server's worker threads record and answer while tests read, push
// and wait from their own thread. getUpdates with a `timeout` parameter and nothing
// queued waits, like a long poll, until an answer is pushed for it, the time-out
// passes (capped at 5 s) or the stand-in stops.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tablebot::testing {

struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string data;
};

struct RecordedRequest {
  std::string method;      // "GET", "POST"
  std::string path;        // decoded path, e.g. "/bot123:abc/sendMessage"
  std::string api_method;  // "sendMessage" exactly as written; "" when the path is not /bot<t>/<m>
  bool token_ok = false;   // the path's token was the stand-in's token
  std::string query;       // the raw query string as sent, without "?"
  std::vector<std::pair<std::string, std::string>> params;   // in order, percent-decoded
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  // The raw body; for multipart/form-data the parts are decoded into `parts` instead
  // (the server's parser consumes the raw bytes; Content-Length stays in `headers`).
  std::string body;
  std::vector<FormPart> parts;
  // The client's source port: requests that arrived on one connection share it.
  int client_port = 0;
  // A leading path segment before /bot<token> ("i2" in "/i2/bot<token>/sendMessage"): a
  // client configured with api_base_url ".../i2" names itself, so that the requests of
  // several clients are told apart. "" when absent.
  std::string client_tag;
  int64_t received_unix_ms = 0;  // when the request was read, on the wall clock

  // First value of a parameter, or "" when absent.
  std::string Param(const std::string& name) const;
  bool HasParam(const std::string& name) const;
  // First value of a header (name compared without case), or "".
  std::string Header(const std::string& name) const;
  const FormPart* Part(const std::string& name) const;
};

struct StandinAnswer {
  int status = 200;
  std::string body;                                          // JSON text
  std::vector<std::pair<std::string, std::string>> headers;  // extra, e.g. Location
};

class BotApiStandin {
 public:
  struct Options {
    std::string token = "1234567890:standin-token-abcdefghijklmnopqrstuv";
    bool tls = true;
    std::string cert_file;  // PEM chain; required for tls
    std::string key_file;
    std::string host = "127.0.0.1";
    int port = 0;  // 0: an ephemeral port
    // Keep a connection open for further requests (up to 10000, closed after 1 s idle), as
    // Telegram does. Off: every answer closes its connection, so stopping never waits for
    // an idle one.
    bool keep_alive = false;
  };

  // Answers from the test's code: asked after the scripted queue, before the defaults;
  // std::nullopt falls through to the default answer. Runs on a server thread.
  using Responder = std::function<std::optional<StandinAnswer>(const RecordedRequest&)>;

  explicit BotApiStandin(Options options);
  ~BotApiStandin();
  BotApiStandin(const BotApiStandin&) = delete;
  BotApiStandin& operator=(const BotApiStandin&) = delete;

  // Binds and starts serving; false when the certificate does not load or no port binds.
  bool Start();
  // Stops serving and joins the server thread; waiting long polls end at once.
  void Stop();

  int Port() const { return port_; }
  const std::string& Token() const { return options_.token; }
  // "https://127.0.0.1:<port>" (or http): the api_base_url to configure.
  std::string BaseUrl() const;

  // Queues an answer for the next request of a Bot API method (name compared without
  // case, as Telegram does). The status defaults to the JSON's error_code when "ok" is
  // false, 200 otherwise.
  void PushAnswer(const std::string& api_method, const std::string& json);
  void PushAnswer(const std::string& api_method, StandinAnswer answer);
  void SetResponder(Responder responder);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsFor(const std::string& api_method) const;
  size_t Count() const;
  void Clear();

  // Waits, at most `limit`, until at least `n` requests (of `api_method`) arrived.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool WaitForRequests(const std::string& api_method, size_t n,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Telegram-shaped answers for scripting.
  static std::string OkJson(const std::string& result_json = "true");
  static std::string ErrorJson(int error_code, const std::string& description);
  static std::string TooManyRequestsJson(int retry_after_seconds);

 private:
  void Handle(const httplib::Request& req, httplib::Response& res, std::string body,
              std::vector<FormPart> parts);
  StandinAnswer Answer(const RecordedRequest& request);
  StandinAnswer DefaultAnswer(const RecordedRequest& request);

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, std::deque<StandinAnswer>> scripted_;  // key: lower-case method
  Responder responder_;
  bool stopping_ = false;
  std::atomic<long long> next_message_id_{1};
};

}  // namespace tablebot::testing
