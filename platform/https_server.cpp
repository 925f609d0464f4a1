#include "platform/https_server.h"

#include <exception>

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <unordered_set>

namespace tablebot::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string MediaType(const std::string& name) {
  if (name == "html") return "text/html; charset=utf-8";
  if (name == "pem") return "application/x-pem-file";
  return name;
}

std::string MediaTypeOfFile(const fs::path& file) {
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  if (ext == ".css") return "text/css";
  if (ext == ".js") return "text/javascript";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".pem" || ext == ".crt") return "application/x-pem-file";
  return "application/octet-stream";
}

// The newest OpenSSL error as text (never holds key material).
std::string OpenSslReason() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown reason";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Why a file cannot be opened for reading ("No such file or directory"); "" when it can.
// OpenSSL's own reason for that case is only "system lib".
std::string UnreadableReason(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return std::strerror(errno);
  std::fclose(file);
  return "";
}

// The key is stored without a pass phrase; never let OpenSSL prompt on the terminal.
int NoPassPhrase(char*, int, int, void*) { return 0; }

// Loads the certificate chain and key into `ctx`; "" when both load and match, else why
// not (never the key's contents).
std::string LoadIdentity(SSL_CTX& ctx, const std::string& cert_file, const std::string& key_file) {
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_passwd_cb(&ctx, NoPassPhrase);
  if (std::string why = UnreadableReason(cert_file); !why.empty()) {
    return "certificate chain " + cert_file + " not usable: " + why;
  }
  if (SSL_CTX_use_certificate_chain_file(&ctx, cert_file.c_str()) != 1) {
    return "certificate chain " + cert_file + " not usable: " + OpenSslReason();
  }
  if (std::string why = UnreadableReason(key_file); !why.empty()) {
    return "private key " + key_file + " not usable: " + why;
  }
  if (SSL_CTX_use_PrivateKey_file(&ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    // Loading the key already compares it with the certificate.
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return "private key " + key_file + " does not match the certificate " + cert_file;
    }
    return "private key " + key_file + " not usable: " + OpenSslReason();
  }
  if (SSL_CTX_check_private_key(&ctx) != 1) {
    ERR_clear_error();
    return "private key " + key_file + " does not match the certificate " + cert_file;
  }
  return "";
}

// "address:port", with an IPv6 address in brackets.
std::string Endpoint(const std::string& address, int port) {
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// Why binding address:port fails, found by trying it once more with a plain socket (the
// server library keeps the reason to itself).
std::string BindProblem(const std::string& address, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return std::string("the address does not resolve: ") + ::gai_strerror(rc);
  }
  int error = 0;
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    error = errno;
  } else {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) error = errno;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  switch (error) {
    case 0:
      return "the bind failed and then succeeded on a second try";
    case EACCES:
      return "permission denied (a port below 1024 needs CAP_NET_BIND_SERVICE or root)";
    case EADDRINUSE:
      return "the port is in use by another program";
    case EADDRNOTAVAIL:
      return "this machine has no such address";
    default:
      return std::strerror(error);
  }
}

// TLS 1.2 and 1.3 only, forward-secret key exchange (ECDHE) and AEAD ciphers only: no
// static-RSA key exchange, no CBC, no SHA-1 MACs (the intermediate profile's TLS 1.2
// suites, without the finite-field DHE ones). The 1.3 suites are AEAD by definition.
constexpr const char* kTlsPriorities =
    "SECURE128:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:"
    "-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-MAC-ALL:+AEAD:%SERVER_PRECEDENCE";

// Raises the soft limit on open descriptors toward `wanted` as far as the hard limit
// allows; the number the process may then hold.
size_t RaiseOpenFileLimit(size_t wanted) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return wanted;
  if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= wanted) return wanted;
  const rlim_t raised =
      files.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, files.rlim_max);
  if (raised > files.rlim_cur) {
    files.rlim_cur = raised;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::getrlimit(RLIMIT_NOFILE, &files);
  }
  return static_cast<size_t>(files.rlim_cur);
}

// `root` must be canonical. The canonical file inside it that `path` names, or nullopt.
std::optional<fs::path> ResolveInside(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  fs::path rel = fs::path(path).relative_path();
  if (rel.empty()) return std::nullopt;
  std::error_code ec;
  fs::path full = fs::weakly_canonical(fs::path(root) / rel, ec);
  if (ec) return std::nullopt;
  // Compare whole components so that "/srv/www-other" is not inside "/srv/www".
  fs::path base(root);
  auto [b, f] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
  if (b != base.end() || f == full.end()) return std::nullopt;
  if (!fs::is_regular_file(full, ec)) return std::nullopt;
  return full;
}

bool ReadFile(const fs::path& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::optional<uint64_t> ParseLength(const char* text) {
  if (!text || !*text) return std::nullopt;
  uint64_t value = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(*c - '0');
  }
  return value;
}

std::string AddressText(const sockaddr* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr && addr->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf);
  } else if (addr && addr->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

enum MHD_Result CollectValue(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  static_cast<std::multimap<std::string, std::string>*>(cls)->emplace(key ? key : "",
                                                                      value ? value : "");
  return MHD_YES;
}

// `keep` false asks the client to close and makes MHD close the connection once the answer
// is sent.
MHD_Result Answer(MHD_Connection* connection, int status, const std::string& media_type,
                  const std::string& body, bool keep) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, "Server", "duz");
  MHD_add_response_header(response, "Content-Type", media_type.c_str());
  if (!keep) MHD_add_response_header(response, "Connection", "close");
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned int>(status), response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result Answer(MHD_Connection* connection, const WebResponse& out, bool keep) {
  return Answer(connection, out.status, MediaType(out.content_type), out.body, keep);
}

// Where a connection is: from the accept to the end of the first head (TLS handshake
// included) it is opening; from a head to its answer busy; between answers idle. Only
// opening and idle connections may be closed to make room.
enum class Phase { kOpening, kBusy, kIdle };

// One TCP connection (MHD's socket context). `deadline` is when the reaper closes it
// unless the connection moved on; `since` is when it last became opening or idle (the
// longest idle goes first when the server is full). Guarded by Impl::connections_mutex.
struct ConnectionState {
  int fd = -1;
  Phase phase = Phase::kOpening;
  Clock::time_point since;
  Clock::time_point deadline;
  bool closing = false;  // shut down; MHD closes it on its own thread shortly
};

// One request (MHD's per-request context), alive from its head to its completion.
struct RequestState {
  WebRequest request;
  bool answered = false;  // a response was queued early; the body is not read
  bool keep = false;      // the connection may serve another request after this one
};

}  // namespace

std::string WebRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualNoCase(k, name)) return v;
  }
  return "";
}

bool WebRequest::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualNoCase(k, name)) return true;
  }
  return false;
}

std::string WebRequest::Query(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() ? "" : it->second;
}

std::optional<Network> ParseNetwork(const std::string& text) {
  Network net;
  std::string address = text;
  int prefix = -1;
  if (const size_t slash = text.find('/'); slash != std::string::npos) {
    address = text.substr(0, slash);
    const std::string digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    prefix = std::stoi(digits);
  }
  if (::inet_pton(AF_INET, address.c_str(), net.bytes) == 1) {
    net.family = AF_INET;
    net.prefix = prefix < 0 ? 32 : prefix;
    if (net.prefix > 32) return std::nullopt;
  } else if (::inet_pton(AF_INET6, address.c_str(), net.bytes) == 1) {
    net.family = AF_INET6;
    net.prefix = prefix < 0 ? 128 : prefix;
    if (net.prefix > 128) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return net;
}

bool NetworkContains(const Network& network, int family, const unsigned char* address) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (family == AF_INET6 && network.family == AF_INET &&
      std::memcmp(address, kMapped, sizeof kMapped) == 0) {
    family = AF_INET;
    address += sizeof kMapped;
  }
  if (family != network.family) return false;
  const int whole = network.prefix / 8;
  if (std::memcmp(address, network.bytes, static_cast<size_t>(whole)) != 0) return false;
  const int rest = network.prefix % 8;
  if (rest == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (address[whole] & mask) == (network.bytes[whole] & mask);
}

// The running daemon and what it needs while it runs. The TLS material must outlive the
// daemon; the connection set is shared by MHD's threads and the reaper.
//
// Room for new connections: MHD only refuses at its own limit (it then stops accepting,
// and new clients wait in the listen queue until a slot frees), so MHD's limit is set
// above `connection_limit` and the limit is kept here: a connection that makes more than
// `connection_limit` open ones shuts the longest-idle (or longest-opening) one down,
// which MHD then closes on its own thread within one turn of its loop. The headroom
// covers those closes in flight and MHD splitting its limit evenly over its threads.
struct HttpsServer::Impl {
  HttpsServer* owner = nullptr;
  MHD_Daemon* daemon = nullptr;
  std::string cert_pem;
  std::string key_pem;
  std::vector<Network> allow;
  Clock::duration head_time{};
  Clock::duration body_time{};
  Clock::duration idle_time{};
  size_t connection_limit = 0;

  std::mutex connections_mutex;
  std::unordered_set<ConnectionState*> connections;
  size_t open_count = 0;  // connections not yet shut down
  std::condition_variable_any reaper_wake;
  std::jthread reaper;

  ~Impl() {
    for (ConnectionState* c : connections) delete c;
  }

  // Shutting a socket down makes MHD's next read on it fail, so MHD closes the
  // connection on its own thread. The state is removed (under the same lock) before MHD
  // closes the descriptor, so the descriptor shut down here is still this connection's.
  // Caller holds connections_mutex.
  void ShutDown(ConnectionState& c) {
    if (c.closing) return;
    ::shutdown(c.fd, SHUT_RDWR);
    c.closing = true;
    --open_count;
  }

  // Caller holds connections_mutex. The new connection `added` is never the one chosen.
  void MakeRoom(const ConnectionState* added) {
    while (open_count > connection_limit) {
      ConnectionState* oldest = nullptr;
      for (ConnectionState* c : connections) {
        if (c == added || c->closing || c->phase == Phase::kBusy) continue;
        if (!oldest || c->since < oldest->since) oldest = c;
      }
      // Every other connection is in a request: admit this one over the limit (MHD's
      // own limit still holds) rather than cut a request short.
      if (!oldest) return;
      ShutDown(*oldest);
    }
  }

  void Enter(MHD_Connection* connection, Phase phase, Clock::duration deadline_from_now) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (!info || !info->socket_context) return;
    auto* c = static_cast<ConnectionState*>(info->socket_context);
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(connections_mutex);
    c->phase = phase;
    c->since = now;
    c->deadline = now + deadline_from_now;
  }

  void Reap(std::stop_token stop) {
    std::unique_lock lock(connections_mutex);
    while (!stop.stop_requested()) {
      reaper_wake.wait_for(lock, stop, std::chrono::milliseconds(250), [] { return false; });
      const Clock::time_point now = Clock::now();
      for (ConnectionState* c : connections) {
        if (c->deadline < now) ShutDown(*c);
      }
    }
  }

  static MHD_Result Allow(void* cls, const sockaddr* addr, socklen_t) {
    const Impl* self = static_cast<const Impl*>(cls);
    if (self->allow.empty()) return MHD_YES;
    const unsigned char* bytes = nullptr;
    if (addr->sa_family == AF_INET) {
      bytes = reinterpret_cast<const unsigned char*>(
          &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr);
    } else if (addr->sa_family == AF_INET6) {
      bytes = reinterpret_cast<const unsigned char*>(
          &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
    } else {
      return MHD_NO;
    }
    for (const Network& net : self->allow) {
      if (NetworkContains(net, addr->sa_family, bytes)) return MHD_YES;
    }
    return MHD_NO;
  }

  // STARTED comes at the accept, before the TLS handshake: the head deadline covers both.
  static void Notify(void* cls, MHD_Connection* connection, void** socket_context,
                     enum MHD_ConnectionNotificationCode code) {
    Impl* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* state = new ConnectionState;
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      state->fd = info ? info->connect_fd : -1;
      // Answers are small and each ends a request: send them at once rather than wait
      // for the client's delayed ACK.
      int yes = 1;
      if (state->fd >= 0) ::setsockopt(state->fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      state->since = Clock::now();
      state->deadline = state->since + self->head_time;
      std::lock_guard lock(self->connections_mutex);
      self->connections.insert(state);
      ++self->open_count;
      self->MakeRoom(state);
      *socket_context = state;
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      auto* state = static_cast<ConnectionState*>(*socket_context);
      if (!state) return;
      std::lock_guard lock(self->connections_mutex);
      if (!state->closing) --self->open_count;
      self->connections.erase(state);
      delete state;
      *socket_context = nullptr;
    }
  }

  static void Completed(void* cls, MHD_Connection* connection, void** request_context,
                        enum MHD_RequestTerminationCode) {
    Impl* self = static_cast<Impl*>(cls);
    delete static_cast<RequestState*>(*request_context);
    *request_context = nullptr;
    // A kept connection has the idle time for the whole of its next head; Telegram opens
    // new connections freely, so holding idle ones longer only gives their slots away.
    self->Enter(connection, Phase::kIdle, self->idle_time);
  }

  static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char* upload_data,
                           size_t* upload_data_size, void** request_context) {
    Impl* self = static_cast<Impl*>(cls);
    auto* state = static_cast<RequestState*>(*request_context);
    if (!state) {
      state = new RequestState;
      *request_context = state;
      self->Enter(connection, Phase::kBusy, self->body_time);
      return self->OnHead(connection, url, method, *state);
    }
    if (*upload_data_size > 0) {
      // Chunked bodies announce no length: the limit holds as the bytes arrive.
      if (state->answered) {
        *upload_data_size = 0;
        return MHD_YES;
      }
      if (state->request.body.size() + *upload_data_size > kMaxBodyBytes) return MHD_NO;
      state->request.body.append(upload_data, *upload_data_size);
      *upload_data_size = 0;
      return MHD_YES;
    }
    if (state->answered) return MHD_YES;
    state->answered = true;
    return self->OnRequest(connection, *state);
  }

  MHD_Result OnHead(MHD_Connection* connection, const char* url, const char* method,
                    RequestState& state);
  MHD_Result OnRequest(MHD_Connection* connection, RequestState& state);
};

HttpsServer::HttpsServer(ServerLog log) : log_(std::move(log)) {}

void HttpsServer::Report(const std::string& line) const {
  if (log_) log_(line);
}

HttpsServer::~HttpsServer() { Stop(); }

WebResponse HttpsServer::HandlerFailed(const WebRequest& request,
                                       const std::exception_ptr& thrown) const {
  std::string what = "an exception of unknown type";
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  // The owner's log marks "webhook server: " lines as failures.
  Report("webhook server: " + request.method + " " + request.path.substr(0, 80) +
         " failed in its handler (" + what + ") and was answered 500; Telegram sends it again");
  return WebResponse{500, "html", ""};
}

std::string HttpsServer::StartFailure() const {
  std::lock_guard lock(mutex_);
  return start_failure_;
}

void HttpsServer::SetHandlers(WebHandler get, WebHandler post, WebHeadCheck post_head) {
  std::lock_guard lock(mutex_);
  get_handler_ = std::move(get);
  post_handler_ = std::move(post);
  post_head_ = std::move(post_head);
}

// The head is in and no body byte has been read: refusals happen here.
MHD_Result HttpsServer::Impl::OnHead(MHD_Connection* connection, const char* url,
                                     const char* method, RequestState& state) {
  const WebHeadCheck& post_head = owner->post_head_;
  WebRequest& in = state.request;
  in.method = method ? method : "";
  in.path = url ? url : "";  // MHD has already percent-decoded the path
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, CollectValue, &in.query);
  MHD_get_connection_values(connection, MHD_HEADER_KIND, CollectValue, &in.headers);
  in.content_length =
      ParseLength(MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length"));
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  in.remote_address = info ? AddressText(info->client_addr) : "";

  // A refused request closes its connection: whoever sent it gets no kept slot.
  auto refuse = [&](const WebResponse& out) {
    state.answered = true;
    return Answer(connection, out, false);
  };
  if (in.method == "POST") {
    if (in.content_length && *in.content_length > kMaxBodyBytes) {
      return refuse(WebResponse{413, "html", ""});
    }
    if (post_head) {
      WebResponse out;
      bool go_on = false;
      try {
        go_on = post_head(in, out);
      } catch (...) {
        out = owner->HandlerFailed(in, std::current_exception());
      }
      if (!go_on) return refuse(out);
    }
    // Only a post that passed the check may keep its connection for the next one; a GET
    // (never Telegram's) is answered and closed.
    state.keep = true;
  } else if (in.method != "GET" && in.method != "HEAD") {
    return refuse(WebResponse{405, "html", ""});
  }
  return MHD_YES;
}

MHD_Result HttpsServer::Impl::OnRequest(MHD_Connection* connection, RequestState& state) {
  const std::string& static_root = owner->static_root_;
  WebRequest& in = state.request;
  WebResponse out;
  if (in.method == "POST") {
    in.names_static_file = ResolveInside(static_root, in.path).has_value();
    try {
      if (owner->post_handler_) owner->post_handler_(in, out);
    } catch (...) {
      out = owner->HandlerFailed(in, std::current_exception());
    }
    return Answer(connection, out, state.keep && out.status < 400);
  }
  // Files under the static directory are answered here, before the handler.
  if (auto file = ResolveInside(static_root, in.path)) {
    std::string bytes;
    if (ReadFile(*file, bytes)) {
      return Answer(connection, 200, MediaTypeOfFile(*file), bytes, false);
    }
  }
  try {
    if (owner->get_handler_) owner->get_handler_(in, out);
  } catch (...) {
    out = owner->HandlerFailed(in, std::current_exception());
  }
  return Answer(connection, out, false);
}

bool HttpsServer::Start(const ServerOptions& settings) {
  std::lock_guard lock(mutex_);
  const std::string& name = settings.name;
  start_failure_.clear();
  // The line that says why, kept for StartFailure().
  auto refuse = [this](const std::string& line) {
    Report(line);
    start_failure_ = line;
    return false;
  };
  if (impl_) {
    return refuse(name + ": already running");
  }
  if (settings.tls && (settings.cert_file.empty() || settings.key_file.empty())) {
    return refuse(name + ": certificate or key file not set");
  }

  // The files are checked with OpenSSL first for a precise reason on failure; the daemon
  // (GnuTLS) then gets the same PEM text.
  if (settings.tls) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                          SSL_CTX_free);
    const std::string why =
        ctx ? LoadIdentity(*ctx, settings.cert_file, settings.key_file) : "TLS set-up failed";
    if (!why.empty()) {
      return refuse(name + ": " + why);
    }
  }
  auto impl = std::make_unique<Impl>();
  impl->owner = this;
  if (settings.tls && (!ReadFile(settings.cert_file, impl->cert_pem) ||
                       !ReadFile(settings.key_file, impl->key_pem))) {
    return refuse(name + ": certificate or key file not readable");
  }
  for (const std::string& text : settings.allow_networks) {
    std::optional<Network> net = ParseNetwork(text);
    if (!net) {
      return refuse(name + ": allowed network \"" + text + "\" is not an address/prefix");
    }
    impl->allow.push_back(*net);
  }
  impl->head_time = std::chrono::seconds(std::max(1, settings.head_seconds));
  impl->body_time = std::chrono::seconds(std::max(1, settings.body_seconds));
  impl->idle_time = std::chrono::seconds(std::max(1, settings.idle_seconds));

  const unsigned int threads = static_cast<unsigned int>(std::max(1, settings.worker_threads));
  size_t limit = static_cast<size_t>(std::max(1, settings.max_connections));
  const size_t headroom = std::max<size_t>(64, 16 * threads);
  // Each connection is a descriptor; the rest of the program keeps a few hundred at most.
  constexpr size_t kOtherFiles = 256;
  if (const size_t files = RaiseOpenFileLimit(limit + headroom + kOtherFiles);
      files < limit + headroom + kOtherFiles) {
    const size_t fits = files > headroom + kOtherFiles + 16 ? files - headroom - kOtherFiles : 16;
    Report(name + ": the process may open only " + std::to_string(files) +
           " files; it holds at most " + std::to_string(std::min(limit, fits)) +
           " connections instead of " + std::to_string(limit));
    limit = std::min(limit, fits);
  }
  impl->connection_limit = limit;

  static_root_.clear();
  if (!settings.static_dir.empty()) {
    std::error_code ec;
    fs::path root = fs::canonical(settings.static_dir, ec);
    if (ec || !fs::is_directory(root, ec)) {
      Report(name + ": static directory " + settings.static_dir +
             " not found; no files are served");
    } else {
      static_root_ = root.string();
    }
  }

  const std::string where = settings.listen_address + ":" + std::to_string(settings.port);
  sockaddr_storage address{};
  // poll(), not epoll: with epoll this libmicrohttpd keeps every connection whose TLS
  // handshake is unfinished on its ready list and retries it on each turn, so a hundred
  // silent connections already spin the workers at a third of a core. A worker's share of
  // the connections is small enough for poll().
  unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_TURBO;
  // The TLS options go in only with TLS: the daemon refuses them on a plain listener.
  std::vector<MHD_OptionItem> tls_options;
  if (settings.tls) {
    flags |= MHD_USE_TLS;
    tls_options = {
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(impl->cert_pem.c_str())},
        {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(impl->key_pem.c_str())},
        {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)},
    };
  }
  tls_options.push_back({MHD_OPTION_END, 0, nullptr});
  const bool port_ok = settings.port >= 0 && settings.port <= 65535;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (port_ok && ::inet_pton(AF_INET, settings.listen_address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(settings.port));
  } else if (port_ok &&
             ::inet_pton(AF_INET6, settings.listen_address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(settings.port));
    // "::" is meant to take IPv4 clients too, whatever the system's bindv6only says.
    flags |= MHD_USE_DUAL_STACK;
  } else {
    return refuse(name + ": cannot listen on " + where + " (not a numeric address and port)");
  }

  Impl* raw = impl.get();
  impl->daemon = MHD_start_daemon(
      flags, static_cast<uint16_t>(settings.port), &Impl::Allow, raw, &Impl::Access, raw,
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),  //
      MHD_OPTION_ARRAY, tls_options.data(),                         //
      MHD_OPTION_THREAD_POOL_SIZE, threads,                         //
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned int>(limit + headroom),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      static_cast<unsigned int>(std::max(1, settings.connections_per_address)),
      // MHD's own inactivity time-out only backs the reaper up: a client that trickles a
      // byte now and then would reset it.
      MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned int>(std::max(1, settings.head_seconds) +
                                std::max(1, settings.body_seconds) +
                                std::max(1, settings.idle_seconds)),
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::Notify, raw,  //
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::Completed, raw, MHD_OPTION_END);
  if (!impl->daemon) {
    return refuse(name + ": cannot listen on " + Endpoint(settings.listen_address, settings.port) +
                  ": " + BindProblem(settings.listen_address, settings.port));
  }
  const MHD_DaemonInfo* bound = MHD_get_daemon_info(impl->daemon, MHD_DAEMON_INFO_BIND_PORT);
  const int port = bound ? bound->port : settings.port;
  impl->reaper = std::jthread([raw](std::stop_token stop) { raw->Reap(stop); });

  impl_ = std::move(impl);
  name_ = name;
  port_.store(port);
  running_.store(true);
  Report(name + " listening on " + Endpoint(settings.listen_address, port));
  return true;
}

bool HttpsServer::Stop() {
  std::lock_guard lock(mutex_);
  if (!impl_) return false;
  MHD_stop_daemon(impl_->daemon);  // closes every connection and joins MHD's threads
  impl_->reaper.request_stop();
  if (impl_->reaper.joinable()) impl_->reaper.join();
  impl_.reset();
  running_.store(false);
  Report(name_ + " stopped");
  return true;
}

bool HttpsServer::NamesStaticFile(const std::string& path) const {
  return ResolveInside(static_root_, path).has_value();
}

TlsIdentityCheck CheckTlsIdentity(const std::string& cert_file, const std::string& key_file) {
  TlsIdentityCheck out;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                        SSL_CTX_free);
  if (!ctx) {
    out.problem = "TLS set-up failed: " + OpenSslReason();
    return out;
  }
  out.problem = LoadIdentity(*ctx, cert_file, key_file);
  if (!out.problem.empty()) return out;
  const X509* cert = SSL_CTX_get0_certificate(ctx.get());
  const ASN1_TIME* not_after = cert != nullptr ? X509_get0_notAfter(cert) : nullptr;
  if (not_after == nullptr) return out;
  std::tm when{};
  if (ASN1_TIME_to_tm(not_after, &when) == 1) {
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &when);
    out.not_after = text;
  }
  if (X509_cmp_current_time(not_after) < 0)
    out.problem = "the certificate expired on " + out.not_after;
  return out;
}

}  // namespace tablebot::platform
