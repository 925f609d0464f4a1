// The program's one embedded HTTP server (libmicrohttpd): over TLS (GnuTLS) it is the
// webhook Telegram posts updates to; without TLS (ServerOptions::tls false) it is the
// operator's loopback listener for the health check and the metrics (HttpListener).
//
// Threads: Start() binds on the caller's thread, then serves on settings.worker_threads
// event-driven threads, each watching many connections (poll), so a connection that is
// idle or slow holds no thread. Handlers run on those threads, several at once, so they
// must be thread-safe. A reaper thread closes connections that overrun their deadlines.
// Stop() closes every connection, waits for the handlers in hand and joins every thread.
// The handlers are set once, before Start(), and must outlive the server's run.
//
// Outside input is bounded before any handler sees it: the TLS handshake and the request
// head must be done within head_seconds of the accept, a body within body_seconds of its
// head, bodies (chunked ones as they arrive) are cut at kMaxBodyBytes, one address holds
// at most connections_per_address connections, and when allow_networks is set no other
// source gets past the accept.
//
// Nobody can hold the server full: only a POST that passed the head check keeps its
// connection (every other answer, refusals and GETs included, closes it), a kept
// connection is closed after idle_seconds without its next head, and when
// max_connections are open a new one closes the one idle (or opening) the longest, never
// one in the middle of a request.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct MHD_Daemon;

namespace tablebot::platform {

// One request as the handlers see it.
struct WebRequest {
  std::string method;                               // "GET" or "POST"
  std::string path;                                 // percent-decoded (UTF-8), without the query
  std::multimap<std::string, std::string> query;    // decoded query parameters
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;
  // The Content-Length header as announced by the client; nullopt when absent.
  std::optional<uint64_t> content_length;
  std::string remote_address;  // numeric IPv4 or IPv6 text
  // True when the path names an existing file under the static directory (set for POST;
  // a GET of such a file is answered by the server before any handler runs).
  bool names_static_file = false;

  // The first value of a header, matched without regard to case; "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // The first value of a query parameter; "" when absent.
  std::string Query(const std::string& name) const;
};

struct WebResponse {
  int status = 200;
  // "html", "pem" or a full media type.
  std::string content_type = "html";
  std::string body;
};

using WebHandler = std::function<void(const WebRequest&, WebResponse&)>;
// Runs on a POST's head (method, path, query, headers, Content-Length, address) as soon
// as it has arrived, before any byte of the body is read; `body` is still empty. False
// refuses the request with the answer it filled in: the body is then never read.
using WebHeadCheck = std::function<bool(const WebRequest&, WebResponse&)>;
// Receives the server's one-line reports (start, stop, why a start failed).
using ServerLog = std::function<void(const std::string& line)>;

// Where and how to listen.
struct ServerOptions {
  std::string listen_address = "::";  // IPv6 and IPv4 alike
  int port = 443;                     // 0: any free port
  // False: plain HTTP, no certificate (only for a listener on a loopback address).
  bool tls = true;
  std::string cert_file;  // PEM certificate chain
  std::string key_file;   // PEM private key, no pass phrase
  // How the server's report lines name it ("webhook server: cannot listen on ...").
  std::string name = "webhook server";
  std::string static_dir;  // files served as they are; empty: none
  int worker_threads = 8;
  // Source networks allowed to connect ("149.154.160.0/20", "::1/128", a bare address);
  // empty: any.
  std::vector<std::string> allow_networks;
  int connections_per_address = 128;
  // Connections held at once; a new one beyond it closes the longest-idle one.
  int max_connections = 1024;
  int head_seconds = 10;  // accept (and TLS handshake) to the end of the request head
  int body_seconds = 30;  // end of the head to the end of the body
  int idle_seconds = 5;   // a kept connection is closed when its next head takes longer
};

// Whether a certificate chain and key would serve: both readable, the key matching, the
// certificate not expired. `problem` is "" when they would; `not_after` is the
// certificate's end date ("2027-03-01 12:00 UTC") when it could be read.
struct TlsIdentityCheck {
  std::string problem;
  std::string not_after;
};
TlsIdentityCheck CheckTlsIdentity(const std::string& cert_file, const std::string& key_file);
// Bodies larger than this are refused: a Telegram update is a few kilobytes.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

// A source network for ServerOptions::allow_networks, parsed. nullopt when the text is
// not an address with an optional "/prefix".
struct Network {
  int family = 0;  // AF_INET or AF_INET6
  unsigned char bytes[16] = {};
  int prefix = 0;
};
std::optional<Network> ParseNetwork(const std::string& text);
// `address` is 4 bytes (AF_INET) or 16 bytes (AF_INET6); an IPv4-mapped IPv6 address is
// matched as the IPv4 address it holds.
bool NetworkContains(const Network& network, int family, const unsigned char* address);

class HttpsServer {
 public:
  explicit HttpsServer(ServerLog log);
  ~HttpsServer();  // stops the server if it runs
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Set before Start(); they run on the worker threads. `post_head` may be empty.
  void SetHandlers(WebHandler get, WebHandler post, WebHeadCheck post_head = {});

  // Loads the certificate chain and key (PEM files, no pass phrase) unless plain, binds
  // listen_address:port (port 0: any free port) and starts serving. True when
  // listening. Logs one line saying why when it fails; the key's contents never appear.
  bool Start(const ServerOptions& settings);
  // The line that said why the last Start() failed; "" after one that succeeded.
  std::string StartFailure() const;
  // Stops accepting, closes the connections, waits for the handlers in hand and joins the
  // threads. True when the
  // server was running and has stopped; false when it was not running.
  bool Stop();

  bool Running() const { return running_.load(); }
  // The port bound by the last successful Start() (useful with port 0); 0 before.
  int Port() const { return port_.load(); }

  // True when `path` (decoded, starting with "/") names a regular file inside the
  // static directory. Never resolves outside it: ".." segments and symbolic links that
  // lead out are refused.
  bool NamesStaticFile(const std::string& path) const;

 private:
  struct Impl;
  void Report(const std::string& line) const;
  // The answer to a request whose handler threw `thrown`: one report line, then 500.
  WebResponse HandlerFailed(const WebRequest& request, const std::exception_ptr& thrown) const;

  ServerLog log_;
  WebHandler get_handler_;
  WebHandler post_handler_;
  WebHeadCheck post_head_;

  mutable std::mutex mutex_;  // guards Start/Stop against each other, and start_failure_
  std::string start_failure_;
  std::unique_ptr<Impl> impl_;  // the daemon, its TLS material and the reaper; while running
  std::atomic<bool> running_{false};
  std::atomic<int> port_{0};
  std::string static_root_;  // canonical directory, "" when none; fixed while running
  std::string name_;         // ServerOptions::name of the running server; guarded by mutex_
};

}  // namespace tablebot::platform
