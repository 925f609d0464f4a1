#include "platform/https_server.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace tablebot::platform {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxBodyBytes = 1 << 20;  // a Telegram update is a few kilobytes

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

// The key is stored without a pass phrase; never let OpenSSL prompt on the terminal.
int NoPassPhrase(char*, int, int, void*) { return 0; }

// Loads the certificate chain and key into `ctx`; "" when both load and match, else why
// not (never the key's contents).
std::string LoadIdentity(SSL_CTX& ctx, const std::string& cert_file, const std::string& key_file) {
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_passwd_cb(&ctx, NoPassPhrase);
  if (SSL_CTX_use_certificate_chain_file(&ctx, cert_file.c_str()) != 1) {
    return "certificate chain " + cert_file + " not usable: " + OpenSslReason();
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

WebRequest ToWebRequest(const httplib::Request& req) {
  WebRequest out;
  out.method = req.method;
  out.path = req.path;  // cpp-httplib has already percent-decoded the path
  for (const auto& [k, v] : req.params) out.query.emplace(k, v);
  for (const auto& [k, v] : req.headers) out.headers.emplace(k, v);
  out.body = req.body;
  out.remote_address = req.remote_addr;
  if (req.has_header("Content-Length")) {
    const std::string text = req.get_header_value("Content-Length");
    uint64_t value = 0;
    bool digits = !text.empty();
    for (char c : text) {
      if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
        digits = false;
        break;
      }
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (digits) out.content_length = value;
  }
  return out;
}

void Apply(const WebResponse& from, httplib::Response& to) {
  to.status = from.status;
  to.set_content(from.body, MediaType(from.content_type).c_str());
}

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

HttpsServer::HttpsServer(ServerLog log) : log_(std::move(log)) {}

void HttpsServer::Report(const std::string& line) const {
  if (log_) log_(line);
}

HttpsServer::~HttpsServer() { Stop(); }

void HttpsServer::SetHandlers(WebHandler get, WebHandler post) {
  std::lock_guard lock(mutex_);
  get_handler_ = std::move(get);
  post_handler_ = std::move(post);
}

bool HttpsServer::Start(const ServerOptions& settings) {
  std::lock_guard lock(mutex_);
  if (server_) {
    Report("webhook server: already running");
    return false;
  }
  if (settings.cert_file.empty() || settings.key_file.empty()) {
    Report("webhook server: certificate or key file not set");
    return false;
  }

  std::string why;
  auto server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
    why = LoadIdentity(ctx, settings.cert_file, settings.key_file);
    return why.empty();
  });
  if (!server->is_valid()) {
    Report("webhook server: " + (why.empty() ? std::string("TLS set-up failed") : why));
    return false;
  }

  static_root_.clear();
  if (!settings.static_dir.empty()) {
    std::error_code ec;
    fs::path root = fs::canonical(settings.static_dir, ec);
    if (ec || !fs::is_directory(root, ec)) {
      Report("webhook server: static directory " + settings.static_dir +
             " not found; no files are served");
    } else {
      static_root_ = root.string();
    }
  }

  const size_t workers = static_cast<size_t>(std::max(1, settings.worker_threads));
  server->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  server->set_default_headers({{"Server", "duz"}});
  server->set_payload_max_length(kMaxBodyBytes);
  // The library's default also sets SO_REUSEPORT, which would let a second instance
  // bind the same port and silently take a share of Telegram's posts.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // "::" is meant to take IPv4 clients too, whatever the system's bindv6only says (on an
    // IPv4 socket this option fails and changes nothing).
    int no = 0;
    ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  });

  // Any path, including one whose decoded form holds a line break.
  const std::string any_path = "[\\s\\S]*";
  server->Get(any_path, [this](const httplib::Request& req, httplib::Response& res) {
    // Files under the static directory are answered here, before the handler.
    if (auto file = ResolveInside(static_root_, req.path)) {
      std::string bytes;
      if (ReadFile(*file, bytes)) {
        res.status = 200;
        res.set_content(bytes, MediaTypeOfFile(*file).c_str());
        return;
      }
    }
    WebResponse out;
    try {
      if (get_handler_) get_handler_(ToWebRequest(req), out);
    } catch (...) {
      out = WebResponse{500, "html", ""};
    }
    Apply(out, res);
  });
  server->Post(any_path, [this](const httplib::Request& req, httplib::Response& res) {
    WebRequest in = ToWebRequest(req);
    in.names_static_file = ResolveInside(static_root_, req.path).has_value();
    WebResponse out;
    try {
      if (post_handler_) post_handler_(in, out);
    } catch (...) {
      out = WebResponse{500, "html", ""};
    }
    Apply(out, res);
  });

  int port = settings.port;
  if (port == 0) {
    port = server->bind_to_any_port(settings.listen_address);
  } else if (!server->bind_to_port(settings.listen_address, port)) {
    port = -1;
  }
  if (port <= 0) {
    Report("webhook server: cannot listen on " + Endpoint(settings.listen_address, settings.port) +
           ": " + BindProblem(settings.listen_address, settings.port));
    return false;
  }

  auto loop_ended = std::make_shared<std::atomic<bool>>(false);
  httplib::SSLServer* raw = server.get();
  listen_thread_ = std::thread([raw, loop_ended] {
    raw->listen_after_bind();
    loop_ended->store(true);
  });
  // stop() only acts once the accept loop runs; wait for it so that an early Stop()
  // cannot be lost.
  while (!raw->is_running() && !loop_ended->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!raw->is_running()) {
    listen_thread_.join();
    Report("webhook server: the accept loop ended at once");
    return false;
  }
  server_ = std::move(server);
  port_.store(port);
  running_.store(true);
  Report("webhook server listening on " + Endpoint(settings.listen_address, port));
  return true;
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

bool HttpsServer::Stop() {
  std::lock_guard lock(mutex_);
  if (!server_) return false;
  server_->stop();  // closes the listening socket; the loop then drains its worker pool
  if (listen_thread_.joinable()) listen_thread_.join();
  server_.reset();
  running_.store(false);
  Report("webhook server stopped");
  return true;
}

bool HttpsServer::NamesStaticFile(const std::string& path) const {
  return ResolveInside(static_root_, path).has_value();
}

}  // namespace tablebot::platform
