// A small plain-HTTP listener for the operator's own tools (health check, metrics): GET
// only, fixed paths, meant for a loopback address.
//
// Threads: Start() binds on the caller's thread and runs the accept loop on a thread this
// object owns; requests run on a small pool (2 threads), so handlers must be thread-safe.
// Stop() ends the loop and joins every thread. Routes are set before Start().
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace tablebot::platform {

struct PlainResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

class HttpListener {
 public:
  using Route = std::function<PlainResponse()>;

  HttpListener();
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // `path` is matched exactly; any other path or method gets 404 or 405.
  void AddRoute(const std::string& path, Route route);

  // Binds address:port (port 0: any free port) and serves. Empty text on success, else why.
  std::string Start(const std::string& address, int port);
  void Stop();
  bool Running() const { return running_.load(); }
  int Port() const { return port_.load(); }

 private:
  std::map<std::string, Route> routes_;  // fixed once started
  std::mutex mutex_;                     // guards Start/Stop against each other
  std::unique_ptr<httplib::Server> server_;
  std::thread listen_thread_;
  std::atomic<bool> running_{false};
  std::atomic<int> port_{0};
};

}  // namespace tablebot::platform
