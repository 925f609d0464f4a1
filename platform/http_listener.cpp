#include "platform/http_listener.h"

#include <exception>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

namespace tablebot::platform {

namespace {
constexpr const char* kPlainText = "text/plain; charset=utf-8";

// The numeric form of a listening address: a name ("localhost") is looked up once, as the
// server takes numbers only; the address as given when it is numeric or not found.
std::string NumericAddress(const std::string& address) {
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, address.c_str(), bytes) == 1 ||
      ::inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
    return address;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return address;
  }
  char text[INET6_ADDRSTRLEN] = {};
  const void* where =
      found->ai_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr);
  const bool ok = ::inet_ntop(found->ai_family, where, text, sizeof text) != nullptr;
  ::freeaddrinfo(found);
  return ok ? std::string(text) : address;
}
}  // namespace

// The server's report lines name only why a start failed; the owner logs the outcome in
// its own words, so the lines are kept for Start() and not passed on.
HttpListener::HttpListener(RouteFailed route_failed)
    : route_failed_(std::move(route_failed)), server_([this](const std::string& line) {
        std::lock_guard lock(why_mutex_);
        why_ = line;
      }) {}

HttpListener::~HttpListener() { Stop(); }

void HttpListener::AddRoute(const std::string& path, Route route) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(route);
}

void HttpListener::Answer(const WebRequest& request, WebResponse& response) const {
  if (request.method == "POST") {
    response = WebResponse{405, kPlainText, "only GET\n"};
    return;
  }
  const auto found = routes_.find(request.path);
  if (found == routes_.end()) {
    response = WebResponse{404, kPlainText, "not found\n"};
    return;
  }
  PlainResponse out;
  std::string thrown;
  try {
    out = found->second();
  } catch (const std::exception& e) {
    thrown = e.what();
  } catch (...) {
    thrown = "an exception of unknown type";
  }
  if (!thrown.empty()) {
    out = PlainResponse{500, kPlainText, "internal error\n"};
    if (route_failed_) route_failed_(request.path, thrown);
  }
  response = WebResponse{out.status, out.content_type, std::move(out.body)};
}

std::string HttpListener::Start(const std::string& address, int port) {
  std::lock_guard lock(mutex_);
  if (server_.Running()) return "already running";
  const WebHandler answer = [this](const WebRequest& q, WebResponse& r) { Answer(q, r); };
  server_.SetHandlers(answer, answer);
  ServerOptions options;
  options.name = "listener";
  options.tls = false;
  options.listen_address = NumericAddress(address);
  options.port = port;
  // Scrapes and probes are few; two threads keep a slow database check from holding up
  // the metrics.
  options.worker_threads = 2;
  options.max_connections = 64;
  options.connections_per_address = 64;
  options.head_seconds = 5;
  options.body_seconds = 5;
  {
    std::lock_guard why_lock(why_mutex_);
    why_.clear();
  }
  if (server_.Start(options)) return "";
  std::lock_guard why_lock(why_mutex_);
  // "listener: cannot listen on ..." without the name: the caller says what it is.
  const std::string prefix = options.name + ": ";
  if (why_.rfind(prefix, 0) == 0) return why_.substr(prefix.size());
  return why_.empty() ? "cannot listen on " + address + ":" + std::to_string(port) : why_;
}

void HttpListener::Stop() {
  std::lock_guard lock(mutex_);
  server_.Stop();
}

}  // namespace tablebot::platform
