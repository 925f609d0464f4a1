// The WebSocket client of the live table feed, on Qt WebSockets.
//
// Threads. The QWebSocket lives on its own I/O thread (a std::thread running a Qt event loop),
// so it keeps answering control frames and sending "PING" whatever the handlers do. The
// events are handed, in arrival order, to a second thread, the feed event thread, which
// runs the callbacks one at a time; a message handler may block there for a long time
// (the game lifecycle waits for the live video) while later events simply queue.
//
// Open, SendText and Close may be called from any thread; each is queued to the I/O
// thread and returns at once. A Q(Core|Gui)Application must exist in the process.
// Stop (or the destructor) closes the connection without raising further events, waits
// for the running handler to return and ends both threads; it must not be called from
// inside a handler.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tablebot::platform {

struct FeedSocketEvents {
  std::function<void()> connected;                  // the opening handshake succeeded
  std::function<void()> closed;                     // closed, dropped, or the open failed
  std::function<void(const std::string&)> message;  // one complete text message, UTF-8
};

struct FeedSocketOptions {
  // PEM file of CA certificates trusted for wss:// in addition to the system's; peer and
  // host name are always verified.
  std::string ca_file;
  // An open that has not completed its handshake after this long is abandoned (closed).
  int handshake_timeout_ms = 30000;
};

class FeedSocket {
 public:
  explicit FeedSocket(FeedSocketEvents events, FeedSocketOptions options = {});
  ~FeedSocket();
  FeedSocket(const FeedSocket&) = delete;
  FeedSocket& operator=(const FeedSocket&) = delete;

  // Starts the opening handshake to a ws:// or wss:// address; the outcome arrives as a
  // connected or closed event. An open connection is closed first.
  void Open(const std::string& url);
  // Sends one text frame when the connection is open; does nothing otherwise.
  void SendText(const std::string& text);
  // Closes the connection (a closed event follows when one was open or opening).
  void Close();
  // Ends both threads; idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tablebot::platform
