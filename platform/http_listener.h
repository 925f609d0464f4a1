// A small plain-HTTP listener for the operator's own tools (health check, metrics): GET
// only, fixed paths, meant for a loopback address. It is the program's one HTTP server
// (HttpsServer) without TLS, so the program carries a single server library.
//
// Threads: Start() binds on the caller's thread; requests are answered on the server's
// two event-driven worker threads, so routes must be thread-safe. Stop() closes the
// connections, waits for the routes in hand and joins every thread. Routes are set
// before Start() and fixed while it runs.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/https_server.h"

namespace tablebot::platform {

struct PlainResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

class HttpListener {
 public:
  using Route = std::function<PlainResponse()>;
  // Told, on a server thread, of a route that threw (the path and what it threw); the
  // request is answered 500.
  using RouteFailed = std::function<void(const std::string& path, const std::string& what)>;

  explicit HttpListener(RouteFailed route_failed = {});
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // `path` is matched exactly; any other path gets 404, any method but GET (and HEAD) 405.
  void AddRoute(const std::string& path, Route route);

  // Binds address:port (port 0: any free port) and serves. Empty text on success, else why.
  std::string Start(const std::string& address, int port);
  void Stop();
  bool Running() const { return server_.Running(); }
  int Port() const { return server_.Port(); }

 private:
  void Answer(const WebRequest& request, WebResponse& response) const;

  RouteFailed route_failed_;
  std::map<std::string, Route> routes_;  // fixed once started
  std::mutex mutex_;                     // guards Start/Stop against each other
  std::mutex why_mutex_;                 // guards why_ (the server reports on its threads)
  std::string why_;                      // the server's last report line
  HttpsServer server_;                   // last: its threads end before routes_ goes
};

}  // namespace tablebot::platform
