#include "telegram/http_transport.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "telegram/bot_api_answer.h"

namespace tablebot::telegram {
namespace {

// Over TLS a fresh connection costs a full handshake: several round trips and far more CPU
// than a Bot API request itself, which would cap the confirmations a sending thread gets
// out. A curl handle keeps its connection open after a request, so handles are kept
// between requests and the next request to the same server rides that connection (or at
// least resumes its TLS session). A few idle handles serve the threads that share a
// transport; more would only hold sockets open.
constexpr size_t kMaxIdleHandles = 4;

// curl_global_init is not thread-safe and must run before any handle exists; every
// transport shares this one call. It is never undone: handles may be alive on worker
// threads until the process ends.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  body->append(data, size * count);
  return size * count;
}

// curl asks this about once a second and on every chunk; non-zero ends the transfer.
int AbortWhenCancelled(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}

// curl's socket callbacks in its own types; they hand over to the transport's.
curl_socket_t OpenSocketCallback(void* transport, curlsocktype purpose, curl_sockaddr* address);
int CloseSocketCallback(void* transport, curl_socket_t socket);

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Splits `headers` at CR LF; each non-empty line becomes one header. Returns nullptr
// for no lines, or when the list could not be built.
std::unique_ptr<curl_slist, SlistDeleter> HeaderList(const std::string& headers, bool& failed) {
  failed = false;
  curl_slist* list = nullptr;
  size_t start = 0;
  while (start <= headers.size()) {
    size_t end = headers.find("\r\n", start);
    if (end == std::string::npos) end = headers.size();
    if (end > start) {
      curl_slist* grown = curl_slist_append(list, headers.substr(start, end - start).c_str());
      if (grown == nullptr) {
        failed = true;
        break;
      }
      list = grown;
    }
    start = end + 2;
  }
  return std::unique_ptr<curl_slist, SlistDeleter>(list);
}

// libcurl refuses an address holding a space or a control character, which would fail
// the whole request; values placed "as held" (a keyboard stored with spaces) may carry
// them. Those bytes alone are percent-encoded; the Bot API decodes them back.
std::string EscapeForbiddenBytes(const std::string& address) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(address.size());
  for (char ch : address) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

CurlTransport::CurlTransport(const base::TelegramSettings& settings, base::Metrics* metrics)
    : ca_file_(settings.ca_file),
      connect_timeout_s_(settings.connect_timeout_seconds > 0 ? settings.connect_timeout_seconds
                                                              : 10),
      request_timeout_s_(settings.request_timeout_seconds > 0 ? settings.request_timeout_seconds
                                                              : 60),
      metrics_(metrics) {
  InitCurlOnce();
}

void CurlTransport::Count(base::BotApiAnswer answer) const {
  // A request cut at shutdown says nothing about Telegram.
  if (metrics_ != nullptr && !cancelled_.load()) metrics_->delivery().BotApiAnswered(answer);
}

CurlTransport::~CurlTransport() {
  for (void* handle : idle_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

std::string CurlTransport::HttpRequest(const std::string& url, Method method,
                                       const std::string& body, const std::string& headers) {
  // The address carries the bot token: it is never logged, here or by callers.
  std::string address =
      EscapeForbiddenBytes(url.compare(0, 4, "http") == 0 ? url : "http://" + url);

  if (cancelled_.load()) return {};
  std::unique_ptr<CURL, EasyDeleter> handle(static_cast<CURL*>(TakeIdleHandle()));
  if (!handle) handle.reset(curl_easy_init());
  if (!handle) return {};
  CURL* h = handle.get();

  bool header_failed = false;
  auto header_list = HeaderList(headers, header_failed);
  if (header_failed) return {};

  std::string received;
  bool setup_ok =
      curl_easy_setopt(h, CURLOPT_URL, address.c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      // Worker threads must not get curl's SIGALRM-based resolver time-outs.
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, -1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect_timeout_s_) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_TIMEOUT, request_timeout_s_) == CURLE_OK &&
      // One connection per handle: the idle handles bound the open sockets.
      curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CollectBody) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &received) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &AbortWhenCancelled) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancelled_) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OpenSocketCallback) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &CloseSocketCallback) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this) == CURLE_OK;
  if (setup_ok && !ca_file_.empty()) {
    setup_ok = curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str()) == CURLE_OK;
  }
  if (setup_ok && header_list) {
    setup_ok = curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get()) == CURLE_OK;
  }
  if (setup_ok && method == Method::kPost) {
    // The size goes first so that COPYPOSTFIELDS copies exactly that many bytes (the
    // body may hold NUL bytes).
    setup_ok = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                static_cast<curl_off_t>(body.size())) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.data()) == CURLE_OK;
  }
  if (!setup_ok) return {};
  // Fast Open is a hint; a system without it still performs the request.
  curl_easy_setopt(h, CURLOPT_TCP_FASTOPEN, 1L);

  // A handle whose transfer failed is dropped with its connection, which may be broken.
  if (curl_easy_perform(h) != CURLE_OK) {
    Count(base::BotApiAnswer::kNetwork);
    return {};
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  Count(ClassifyBotApiAnswer(true, status, received));
  if (received.empty() && status >= 400) {
    // An error without a body comes from something in front of the Bot API (a proxy, a
    // server refusing the request line); in the Bot API's own form callers read it as the
    // refusal it is rather than as a lost connection worth repeating.
    received = "{\"ok\":false,\"error_code\":" + std::to_string(status) +
               ",\"description\":\"HTTP " + std::to_string(status) + " without a body\"}";
  }
  // Back to defaults before this call's body, headers and answer go out of scope: the
  // next request starts from no options at all, while the open connection, the TLS
  // session and the DNS cache stay.
  curl_easy_reset(h);
  KeepIdle(handle.release());
  return received;
}

void CurlTransport::CancelRequests() {
  cancelled_.store(true);
  // curl looks at the flag only about once a second; a socket shut down wakes its wait now.
  std::lock_guard lock(sockets_mutex_);
  for (int socket : sockets_) ::shutdown(socket, SHUT_RDWR);
}

int CurlTransport::OpenSocketFor(void* transport, int purpose, const void* address) {
  auto* self = static_cast<CurlTransport*>(transport);
  const auto* a = static_cast<const curl_sockaddr*>(address);
  if (purpose != CURLSOCKTYPE_IPCXN || self->cancelled_.load()) return -1;
  const int socket = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (socket < 0) return -1;
  std::lock_guard lock(self->sockets_mutex_);
  self->sockets_.insert(socket);
  return socket;
}

int CurlTransport::CloseSocketFor(void* transport, int socket) {
  auto* self = static_cast<CurlTransport*>(transport);
  {
    std::lock_guard lock(self->sockets_mutex_);
    self->sockets_.erase(socket);
  }
  return ::close(socket);
}

namespace {

curl_socket_t OpenSocketCallback(void* transport, curlsocktype purpose, curl_sockaddr* address) {
  const int socket = CurlTransport::OpenSocketFor(transport, static_cast<int>(purpose), address);
  return socket < 0 ? CURL_SOCKET_BAD : socket;
}

int CloseSocketCallback(void* transport, curl_socket_t socket) {
  return CurlTransport::CloseSocketFor(transport, socket);
}

}  // namespace

void* CurlTransport::TakeIdleHandle() {
  std::lock_guard lock(idle_mutex_);
  if (idle_.empty()) return nullptr;
  void* handle = idle_.back();  // the most recently used: its connection is the freshest
  idle_.pop_back();
  return handle;
}

void CurlTransport::KeepIdle(void* handle) {
  {
    std::lock_guard lock(idle_mutex_);
    if (idle_.size() < kMaxIdleHandles && !cancelled_.load()) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

}  // namespace tablebot::telegram
