#include "platform/http_listener.h"

#include <httplib.h>

#include <chrono>

namespace tablebot::platform {

HttpListener::HttpListener() = default;

HttpListener::~HttpListener() { Stop(); }

void HttpListener::AddRoute(const std::string& path, Route route) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(route);
}

std::string HttpListener::Start(const std::string& address, int port) {
  std::lock_guard lock(mutex_);
  if (server_) return "already running";
  auto server = std::make_unique<httplib::Server>();
  // Scrapes and probes are few; two threads keep a slow database check from blocking
  // the metrics.
  server->new_task_queue = [] { return new httplib::ThreadPool(2); };
  server->set_read_timeout(5, 0);
  server->set_write_timeout(5, 0);
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server->Get("[\\s\\S]*", [this](const httplib::Request& req, httplib::Response& res) {
    auto found = routes_.find(req.path);
    if (found == routes_.end()) {
      res.status = 404;
      res.set_content("not found\n", "text/plain; charset=utf-8");
      return;
    }
    PlainResponse out;
    try {
      out = found->second();
    } catch (...) {
      out = PlainResponse{500, "text/plain; charset=utf-8", "internal error\n"};
    }
    res.status = out.status;
    res.set_content(out.body, out.content_type.c_str());
  });
  const auto refuse = [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_content("only GET\n", "text/plain; charset=utf-8");
  };
  server->Post("[\\s\\S]*", refuse);
  server->Put("[\\s\\S]*", refuse);
  server->Delete("[\\s\\S]*", refuse);

  int bound = port;
  if (port == 0) {
    bound = server->bind_to_any_port(address);
  } else if (!server->bind_to_port(address, port)) {
    bound = -1;
  }
  if (bound <= 0) return "cannot listen on " + address + ":" + std::to_string(port);

  auto loop_ended = std::make_shared<std::atomic<bool>>(false);
  httplib::Server* raw = server.get();
  listen_thread_ = std::thread([raw, loop_ended] {
    raw->listen_after_bind();
    loop_ended->store(true);
  });
  // stop() only acts once the accept loop runs.
  while (!raw->is_running() && !loop_ended->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!raw->is_running()) {
    listen_thread_.join();
    return "the accept loop ended at once";
  }
  server_ = std::move(server);
  port_.store(bound);
  running_.store(true);
  return "";
}

void HttpListener::Stop() {
  std::lock_guard lock(mutex_);
  if (!server_) return;
  server_->stop();
  if (listen_thread_.joinable()) listen_thread_.join();
  server_.reset();
  running_.store(false);
}

}  // namespace tablebot::platform
