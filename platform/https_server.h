// The embedded HTTPS server that Telegram posts updates to (cpp-httplib with OpenSSL).
//
// Threads: Start() binds on the caller's thread, then runs the accept loop on a thread
// this object owns; requests are handled on a pool of settings.worker_threads threads,
// so the GET and POST handlers must be thread-safe. Stop() ends the accept loop, lets
// the pool finish the requests in hand and joins every thread before it returns.
// The handlers are set once, before Start(), and must outlive the server's run.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace httplib {
class SSLServer;
}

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
// Receives the server's one-line reports (start, stop, why a start failed).
using ServerLog = std::function<void(const std::string& line)>;

// Where and how to listen.
struct ServerOptions {
  std::string listen_address = "::";  // IPv6 and IPv4 alike
  int port = 443;                     // 0: any free port
  std::string cert_file;              // PEM certificate chain
  std::string key_file;               // PEM private key, no pass phrase
  std::string static_dir;             // files served as they are; empty: none
  int worker_threads = 8;
};

// Whether a certificate chain and key would serve: both readable, the key matching, the
// certificate not expired. `problem` is "" when they would; `not_after` is the
// certificate's end date ("2027-03-01 12:00 UTC") when it could be read.
struct TlsIdentityCheck {
  std::string problem;
  std::string not_after;
};
TlsIdentityCheck CheckTlsIdentity(const std::string& cert_file, const std::string& key_file);

class HttpsServer {
 public:
  explicit HttpsServer(ServerLog log);
  ~HttpsServer();  // stops the server if it runs
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Set before Start(); they run on the worker threads.
  void SetHandlers(WebHandler get, WebHandler post);

  // Loads the certificate chain and key (PEM files, no pass phrase), binds
  // listen_address:port (port 0: any free port) and starts serving. True when
  // listening. Logs one line saying why when it fails; the key's contents never appear.
  bool Start(const ServerOptions& settings);
  // Stops accepting, finishes the requests in hand and joins the threads. True when the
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
  void Report(const std::string& line) const;

  ServerLog log_;
  WebHandler get_handler_;
  WebHandler post_handler_;

  std::mutex mutex_;  // guards Start/Stop against each other
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread listen_thread_;
  std::atomic<bool> running_{false};
  std::atomic<int> port_{0};
  std::string static_root_;  // canonical directory, "" when none; fixed while running
};

}  // namespace tablebot::platform
