/*
 * Serves a fake Telegram Bot API over cpp-httplib. Start builds an HTTP or HTTPS server, and its
 * GET and POST handlers both feed Handle. Handle parses the path, query, form body or multipart
 * parts into a RecordedRequest and chooses the answer. Answer takes the next scripted answer
 * queued under the lower-cased method, else the responder's, else one that DefaultAnswer
 * fabricates. mutex_ guards the request history, the queues, the responder and stopping_; changed_
 * is notified on every recorded request, pushed answer and Stop, which wakes both test-side waits
 * and getUpdates long polls. Stop, also run by the destructor, ends serving and joins the listener
 * thread.
 */
#include "tests/support/bot_api_standin.h"

#include "platform/json.h"

#include <httplib.h>
#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <string_view>

namespace tablebot::testing {
namespace {

// Upper bound on a getUpdates long poll, whatever timeout the client asks for: timeout=30 waits at
// most 5 s.
constexpr auto kLongPollCap = std::chrono::seconds(5);

// Lower-cases ASCII bytes only; tolower gets an unsigned char so bytes above 127 are never passed
// as negative values. Used to compare method and header names without case.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Value of one hex digit, or -1 so DecodeQueryPart can spot a malformed escape and keep it as
// written.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding as the Bot API applies it to a query value: %XX and '+' for a space.
std::string DecodeQueryPart(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escape needs two hex digits after '%': "a%2Bb+c" decodes to "a+b c", while "%zz" or a
    // trailing "%4" stays literal.
    if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits on '&' and then on each item's first '=', decoding name and value separately so an
// encoded '&' or '=' inside them survives. An item without '=' gets an empty value, and repeated
// names are all kept in order.
std::vector<std::pair<std::string, std::string>> ParseQuery(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> params;
  if (query.empty()) return params;
  size_t start = 0;
  // The <= lets a trailing '&' yield one more, empty item: "a=1&" gives ("a","1") and then
  // ("","").
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string item = query.substr(start, end - start);
    size_t eq = item.find('=');
    if (eq == std::string::npos) {
      params.emplace_back(DecodeQueryPart(item), "");
    } else {
      params.emplace_back(DecodeQueryPart(item.substr(0, eq)),
                          DecodeQueryPart(item.substr(eq + 1)));
    }
    start = end + 1;
  }
  return params;
}

std::string WriteJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// A chat id as Telegram writes it: a number when the text is one.
Json::Value ChatIdValue(const std::string& text) {
  try {
    size_t used = 0;
    long long id = std::stoll(text, &used);
    if (used == text.size()) return Json::Value(static_cast<Json::Int64>(id));
  } catch (...) {
  }
  return Json::Value(text);
}

}  // namespace

// Linear scan where the first match wins; Handle appends form-body parameters after query ones, so
// for a name in both the query value is returned.
std::string RecordedRequest::Param(const std::string& name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

bool RecordedRequest::HasParam(const std::string& name) const {
  return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
}

// Both sides are lower-cased on each call, so "content-type" finds "Content-Type"; the first match
// wins.
std::string RecordedRequest::Header(const std::string& name) const {
  std::string wanted = Lower(name);
  for (const auto& [key, value] : headers) {
    if (Lower(key) == wanted) return value;
  }
  return {};
}

// The pointer points into parts and is valid only while this record lives unchanged.
const FormPart* RecordedRequest::Part(const std::string& name) const {
  for (const auto& part : parts) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

BotApiStandin::BotApiStandin(Options options) : options_(std::move(options)) {}

BotApiStandin::~BotApiStandin() { Stop(); }

bool BotApiStandin::Start() {
  // A second Start on a running server is refused rather than replacing the live one.
  if (server_) return false;
  if (options_.tls) {
    server_ =
        std::make_unique<httplib::SSLServer>(options_.cert_file.c_str(), options_.key_file.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // is_valid is false for an SSL server whose certificate or key did not load; the reset lets
  // Start be tried again.
  if (!server_->is_valid()) {
    server_.reset();
    return false;
  }
  // An answer goes out in more than one write; with Nagle's algorithm the later one waits
  // for the client's delayed acknowledgement (40 ms) on a connection that stays open.
  server_->set_tcp_nodelay(true);
  // A kept-alive connection holds a server thread until it idles out, and stopping waits
  // for that; hence the short idle time.
  if (options_.keep_alive) {
    server_->set_keep_alive_max_count(10000);
    server_->set_keep_alive_timeout(1);
  } else {
    server_->set_keep_alive_max_count(1);
  }
  // A GET arrives with its body already read into req.body and has no parts.
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Handle(req, res, req.body, {});
  });
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) {
    std::string body;
    std::vector<FormPart> parts;
    if (req.is_multipart_form_data()) {
      // The header callback opens a new part and the content callback appends to the newest one,
      // so each part's bytes stay with it; bytes before any header are dropped.
      reader(
          [&](const httplib::MultipartFormData& header) {
            parts.push_back({header.name, header.filename, header.content_type, ""});
            return true;
          },
          [&](const char* data, size_t length) {
            if (!parts.empty()) parts.back().data.append(data, length);
            return true;
          });
    } else {
      reader([&](const char* data, size_t length) {
        body.append(data, length);
        return true;
      });
    }
    Handle(req, res, std::move(body), std::move(parts));
  });

  // bind_to_any_port returns the chosen port or -1, while bind_to_port only reports success,
  // mapped here to the fixed port or -1.
  port_ = options_.port == 0
              ? server_->bind_to_any_port(options_.host)
              : (server_->bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port_ <= 0) {
    server_.reset();
    port_ = 0;
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    // Reset so that after a Stop and a new Start, long polls wait again.
    stopping_ = false;
  }
  // The socket already listens: connections made before the thread runs wait in the
  // backlog.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs, so Start returns after that.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// stopping_ is set under the lock before notifying, so a getUpdates wait in Answer sees it in its
// predicate and returns. A second call finds server_ null and no joinable thread.
void BotApiStandin::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

// Reads port_, which is 0 before a successful Start.
std::string BotApiStandin::BaseUrl() const {
  return std::string(options_.tls ? "https" : "http") + "://" + options_.host + ":" +
         std::to_string(port_);
}

// The JSON is parsed only to choose the status: ErrorJson(400, "Bad Request") gives 400 and
// TooManyRequestsJson(3) gives 429. Text that is not JSON, or has no integer error_code, goes out
// with 200.
void BotApiStandin::PushAnswer(const std::string& api_method, const std::string& json) {
  StandinAnswer answer{200, json, {}};
  if (auto root = platform::ParseJson(json); root && root->isObject() && root->isMember("ok") &&
                                             (*root)["ok"].isBool() && !(*root)["ok"].asBool() &&
                                             (*root)["error_code"].isInt()) {
    answer.status = (*root)["error_code"].asInt();
  }
  PushAnswer(api_method, std::move(answer));
}

void BotApiStandin::PushAnswer(const std::string& api_method, StandinAnswer answer) {
  {
    std::lock_guard lock(mutex_);
    // Keyed by the lower-cased method, so "sendMessage" and "SENDMESSAGE" share one queue,
    // consumed in push order.
    scripted_[Lower(api_method)].push_back(std::move(answer));
  }
  // Wakes a getUpdates long poll that may be waiting for exactly this answer.
  changed_.notify_all();
}

void BotApiStandin::SetResponder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<RecordedRequest> BotApiStandin::Requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller reads it without the lock while server threads keep recording.
  return requests_;
}

std::vector<RecordedRequest> BotApiStandin::RequestsFor(const std::string& api_method) const {
  std::string wanted = Lower(api_method);
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (Lower(r.api_method) == wanted) out.push_back(r);
  }
  return out;
}

size_t BotApiStandin::Count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// Drops the history and any unused scripted answers but keeps the responder. It sends no notify,
// since shrinking the history can satisfy no wait.
void BotApiStandin::Clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  scripted_.clear();
}

bool BotApiStandin::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate is rechecked under the lock after each notify from Handle; false means the limit
  // passed first. A request counts only once it is answered, so a getUpdates still long-polling is
  // not counted yet.
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

bool BotApiStandin::WaitForRequests(const std::string& api_method, size_t n,
                                    std::chrono::milliseconds limit) const {
  std::string wanted = Lower(api_method);
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return static_cast<size_t>(
               std::count_if(requests_.begin(), requests_.end(),
                             [&](const auto& r) { return Lower(r.api_method) == wanted; })) >= n;
  });
}

std::string BotApiStandin::OkJson(const std::string& result_json) {
  // result_json is pasted in verbatim and not validated: OkJson("[]") yields
  // {"ok":true,"result":[]}.
  return "{\"ok\":true,\"result\":" + result_json + "}";
}

std::string BotApiStandin::ErrorJson(int error_code, const std::string& description) {
  Json::Value root;
  root["ok"] = false;
  root["error_code"] = error_code;
  root["description"] = description;
  return WriteJson(root);
}

std::string BotApiStandin::TooManyRequestsJson(int retry_after_seconds) {
  Json::Value root;
  root["ok"] = false;
  root["error_code"] = 429;
  root["description"] = "Too Many Requests: retry after " + std::to_string(retry_after_seconds);
  // The seconds also go under parameters.retry_after, as a separate number beside the description
  // text.
  root["parameters"]["retry_after"] = retry_after_seconds;
  return WriteJson(root);
}

void BotApiStandin::Handle(const httplib::Request& req, httplib::Response& res, std::string body,
                           std::vector<FormPart> parts) {
  RecordedRequest record;
  record.method = req.method;
  record.path = req.path;
  // The raw query is cut from req.target, so it keeps the client's encoding and order.
  if (size_t q = req.target.find('?'); q != std::string::npos) {
    record.query = req.target.substr(q + 1);
  }
  record.params = ParseQuery(record.query);
  // A form body carries values as the address does (a merged reply is posted).
  if (req.get_header_value("Content-Type") == "application/x-www-form-urlencoded") {
    // Appended after the query parameters; the header must equal this type exactly.
    for (auto& param : ParseQuery(body)) record.params.push_back(std::move(param));
  }
  for (const auto& [key, value] : req.headers) record.headers.emplace_back(key, value);
  record.body = std::move(body);
  record.parts = std::move(parts);
  record.client_port = req.remote_port;

  record.received_unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  // [/<tag>]/bot<token>/<method>, the tag lower-case letters and digits
  std::string_view path = record.path;
  // bot > 1 needs at least one tag character, so a plain "/bot..." skips this step. For
  // "/i2/bot123:abc/getMe", bot is 3, "i2" passes the character check, and the path becomes
  // "/bot123:abc/getMe". An upper-case tag fails the check and leaves the path unmatched, which
  // ends in 404.
  if (const size_t bot = path.find("/bot");
      bot > 1 && bot != std::string_view::npos && path[0] == '/' &&
      path.substr(1, bot - 1).find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") ==
          std::string_view::npos) {
    record.client_tag = std::string(path.substr(1, bot - 1));
    path.remove_prefix(bot);
  }
  const std::string_view prefix = "/bot";
  if (path.substr(0, prefix.size()) == prefix) {
    size_t slash = path.find('/', prefix.size());
    // Exactly one segment must follow the token. "/bot123:abc/getMe" gives the method "getMe" and
    // the token "123:abc", while "/bot123:abc/a/b" leaves api_method empty.
    if (slash != std::string_view::npos && path.find('/', slash + 1) == std::string_view::npos) {
      record.api_method = std::string(path.substr(slash + 1));
      record.token_ok = path.substr(prefix.size(), slash - prefix.size()) == options_.token;
    }
  }

  StandinAnswer answer;
  // A bad path takes precedence over a bad token. Neither case reaches the scripted answers or the
  // responder, but both are still recorded.
  if (record.api_method.empty()) {
    answer = {404, ErrorJson(404, "Not Found"), {}};
  } else if (!record.token_ok) {
    answer = {401, ErrorJson(401, "Unauthorized"), {}};
  } else {
    answer = Answer(record);
  }
  {
    // A request is recorded only after its answer is chosen. A long-polling getUpdates therefore
    // shows up in requests_ only when it returns, and getWebhookInfo's scan never sees its own
    // request.
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(record));
  }
  changed_.notify_all();
  res.status = answer.status;
  for (const auto& [key, value] : answer.headers) res.set_header(key, value);
  // The chosen status and extra headers are applied, but the content type is always JSON.
  res.set_content(answer.body, "application/json");
}

StandinAnswer BotApiStandin::Answer(const RecordedRequest& request) {
  const std::string key = Lower(request.api_method);
  Responder responder;
  {
    std::lock_guard lock(mutex_);
    // operator[] creates an empty queue for a method that was never scripted; an empty queue
    // simply falls through.
    auto& queue = scripted_[key];
    if (!queue.empty()) {
      StandinAnswer answer = std::move(queue.front());
      queue.pop_front();
      return answer;
    }
    // The responder is copied and then called outside the lock, so it may itself call PushAnswer
    // or Requests without deadlocking on the non-recursive mutex_.
    responder = responder_;
  }
  if (responder) {
    if (auto answer = responder(request)) return *answer;
  }
  if (key == "getupdates") {
    int timeout = 0;
    try {
      // A missing or non-numeric timeout makes stoi throw and leaves 0, so the default answer
      // comes back at once.
      timeout = std::stoi(request.Param("timeout"));
    } catch (...) {
    }
    if (timeout > 0) {
      std::unique_lock lock(mutex_);
      auto limit = std::min<std::chrono::milliseconds>(std::chrono::seconds(timeout), kLongPollCap);
      // wait_for releases mutex_ while it waits and rechecks the predicate on every notify, so a
      // request for another method does not end the poll. The poll ends at the cap, on Stop, or
      // once an answer is queued for getupdates.
      changed_.wait_for(lock, limit, [&] { return stopping_ || !scripted_[key].empty(); });
      // After a time-out or a stop with nothing queued, this falls through to an empty update
      // list.
      auto& queue = scripted_[key];
      if (!queue.empty()) {
        StandinAnswer answer = std::move(queue.front());
        queue.pop_front();
        return answer;
      }
    }
  }
  return DefaultAnswer(request);
}

StandinAnswer BotApiStandin::DefaultAnswer(const RecordedRequest& request) {
  const std::string key = Lower(request.api_method);
  Json::Value root;
  root["ok"] = true;
  if (key == "getupdates") {
    root["result"] = Json::Value(Json::arrayValue);
  } else if (key == "sendmessage" || key == "sendvideo" || key == "sendphoto") {
    // The bot id is the part of the token before ':': "1234567890:abc" gives the number
    // 1234567890. A token without ':' is used whole.
    const std::string bot_id = options_.token.substr(0, options_.token.find(':'));
    Json::Value message;
    // fetch_add gives each concurrent send its own id, starting at 1; Clear never resets it.
    message["message_id"] = static_cast<Json::Int64>(next_message_id_.fetch_add(1));
    message["from"]["id"] = ChatIdValue(bot_id);
    message["from"]["is_bot"] = true;
    message["from"]["first_name"] = "standin";
    message["from"]["username"] = "standin_bot";
    message["chat"]["id"] = ChatIdValue(request.Param("chat_id"));
    message["chat"]["type"] = "supergroup";
    message["date"] = static_cast<Json::Int64>(std::time(nullptr));
    if (key == "sendmessage") {
      message["text"] = request.Param("text");
    } else if (key == "sendvideo") {
      // An uploaded file (a form part, no parameter) gets a new id, as Telegram gives one.
      message["video"]["file_id"] = request.HasParam("video")
                                        ? request.Param("video")
                                        : "standin-video-" + message["message_id"].asString();
    } else {
      // Replies with a single 1280x720 size. A photo passed as a parameter is echoed, while an
      // upload gets "standin-photo-" plus the message id, e.g. "standin-photo-7".
      Json::Value size;
      size["file_id"] = request.HasParam("photo")
                            ? request.Param("photo")
                            : "standin-photo-" + message["message_id"].asString();
      size["width"] = 1280;
      size["height"] = 720;
      message["photo"].append(size);
      if (request.HasParam("caption")) message["caption"] = request.Param("caption");
    }
    root["result"] = message;
  } else if (key == "getme") {
    // A bot with privacy mode off, as the group needs it.
    const std::string bot_id = options_.token.substr(0, options_.token.find(':'));
    Json::Value me;
    me["id"] = ChatIdValue(bot_id);
    me["is_bot"] = true;
    me["first_name"] = "standin";
    me["username"] = "standin_bot";
    me["can_join_groups"] = true;
    me["can_read_all_group_messages"] = true;
    me["supports_inline_queries"] = false;
    root["result"] = me;
  } else if (key == "getchatmember") {
    Json::Value member;
    member["user"]["id"] = ChatIdValue(request.Param("user_id"));
    member["user"]["is_bot"] = false;
    member["user"]["first_name"] = "member";
    member["status"] = "member";
    root["result"] = member;
  } else if (key == "getwebhookinfo") {
    // The address of the latest setWebhook this stand-in still holds.
    std::string url;
    {
      // Scans newest first, so the latest setWebhook wins. Its url comes from a multipart part
      // when the request was posted that way, else from the parameters; no setWebhook in the
      // history, as after Clear, leaves the url empty.
      std::lock_guard lock(mutex_);
      for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
        if (Lower(it->api_method) != "setwebhook") continue;
        const FormPart* part = it->Part("url");
        url = part != nullptr ? part->data : it->Param("url");
        break;
      }
    }
    Json::Value info;
    info["url"] = url;
    info["has_custom_certificate"] = false;
    info["pending_update_count"] = 0;
    root["result"] = info;
  } else if (key == "deletewebhook") {
    root["result"] = true;
    root["description"] = "Webhook was deleted";
  } else if (key == "setwebhook") {
    root["result"] = true;
    root["description"] = "Webhook was set";
  } else {
    // Any other method gets ok with result true.
    root["result"] = true;
  }
  return {200, WriteJson(root), {}};
}

}  // namespace tablebot::testing
