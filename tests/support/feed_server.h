// A local live-table feed server for tests: a QWebSocketServer on 127.0.0.1 (ephemeral
// port) with its own thread and event loop, so the test thread can block on its waits.
//
// A client must connect to <Url()><token>; a client whose last path segment differs is
// closed right after the handshake (and counted as rejected). Every text a client sends
// is recorded. Send and DropClients act on every accepted client.
//
// Thread-safe: every method may be called from any thread except the server's own.
// A Q(Core|Gui)Application must exist in the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tablebot::testing {

struct FeedServerOptions {
  std::string token;
  // Sent to every accepted client right after its handshake (e.g. a Login message).
  std::string greeting;
  // PEM files for wss://; both empty: plain ws://.
  std::string cert_file;
  std::string key_file;
  // 0: an ephemeral port; another: that one (a server back on the address it had).
  uint16_t port = 0;
};

class FeedServer {
 public:
  explicit FeedServer(FeedServerOptions options);
  ~FeedServer();
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  bool listening() const;
  uint16_t port() const;
  // "ws://127.0.0.1:<port>/" (or wss://), without the token.
  std::string Url() const;

  std::vector<std::string> Received() const;
  // Request paths of every handshake, accepted or not.
  std::vector<std::string> Paths() const;
  int accepted() const;
  int rejected() const;
  int connected_now() const;

  // Bounded waits; true when the condition holds before the time-out.
  bool WaitForReceived(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitForAccepted(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitForRejected(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitForNoClient(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Sends one text message to every accepted client; returns how many it went to.
  int Send(const std::string& text);
  // Closes every accepted client's connection (a normal close handshake).
  void DropClients();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tablebot::testing
