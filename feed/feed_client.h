// The live table feed connection: binds the WebSocket client to the operator log, the
// decoder and the game lifecycle, and keeps the connection up.
//
// Keeping it up. Once the operator has asked for the feed, a connection that drops (or
// an open that fails) is reopened by itself after a pause that starts at one second and
// doubles up to a cap, with one log line per attempt and one when it is connected again.
// The operator's own ConnectFeed opens at once and starts the pauses over. While the
// connection is open, "PING" goes out at a fixed interval: the one keep-alive, whichever
// front end runs.
//
// Threads. ConnectFeed, SendFeedPing and Close may be called from any thread; they only
// queue work for the socket's own I/O thread. The connection events and the handler run
// on the feed event thread, one message at a time, each to completion before the next
// (see platform/feed_socket.h). The keeper thread waits for the next reconnect or PING.
//
// Connection observers run on the feed event thread too, after the state has changed and
// its log line is written, one event at a time in the order the socket reported them.
//
// Lifetime: owned by the host. Stop (or the destructor) must come after whatever makes a
// blocked handler return (GameLifecycle::Shutdown), since it waits for the handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/metrics.h"
#include "base/operator_log.h"
#include "base/runtime_state.h"
#include "feed/feed_message.h"
#include "platform/feed_socket.h"

namespace tablebot::feed {

inline constexpr const char* kFeedConnectedLog = "服务器连接成功";
inline constexpr const char* kFeedClosedLog = "服务器连接断开";
inline constexpr const char* kFeedDataLogPrefix = "赌场数据:";
inline constexpr const char* kFeedPing = "PING";
// Follow kFeedClosedLog on the same line, for readers of the log who read no Chinese: a
// close nobody asked for is a failure, one asked for (Close, shutting down) is not.
inline constexpr const char* kFeedLostReason = " — feed connection lost";
inline constexpr const char* kFeedClosedReason = " — feed connection closed";

struct FeedTiming {
  std::chrono::milliseconds ping_interval{30000};
  std::chrono::milliseconds first_reconnect_pause{1000};
  std::chrono::milliseconds max_reconnect_pause{30000};
};

// One change of the connection, as an observer hears it.
struct ConnectionEvent {
  bool open = false;      // true: a connection opened; false: one closed or an open failed
  bool asked = false;     // a close the operator or the shutdown asked for (not a failure)
  bool was_open = false;  // the close ended an open connection (not a failed open)
  std::string address;    // the feed's address without its token, for reasons
};

// The pause before reconnect attempt `attempt` (1 for the first after a drop): the first
// pause doubled attempt - 1 times, never more than the cap.
std::chrono::milliseconds ReconnectPause(int attempt, const FeedTiming& timing);

class FeedClient {
 public:
  using Handler = std::function<void(const FeedMessage&)>;

  // `handler` receives every decoded message on the feed event thread (normally
  // GameLifecycle::HandleFeedMessage); `lost`, on the same thread, runs once for each open
  // connection that ends (the host closes betting and enables the feed command).
  // `metrics`, when given, follows the connection state and counts the reconnects.
  FeedClient(base::RuntimeState& state, base::OperatorLog& log, Handler handler,
             platform::FeedSocketOptions options = {}, std::function<void()> lost = nullptr,
             FeedTiming timing = {}, base::Metrics* metrics = nullptr);
  ~FeedClient();

  // Opens the configured feed address, with "/" added when it does not end in one (the
  // change is kept; an empty address becomes "/"), followed by the feed token. The token is
  // registered with the log as a secret. From now on a dropped connection is reopened.
  void ConnectFeed();
  // Sends "PING"; harmless when the connection is not open.
  void SendFeedPing();
  // Closes the connection and stops reopening it.
  void Close();
  void Stop();

  // True while a connection is open (as last reported by the socket's events).
  bool IsConnected() const;

  // Adds an observer of the connection's opens and closes (see the top for its thread).
  // It must return quickly and not call back into this client; it stays for the client's
  // lifetime, so whatever it holds must outlive the client or be held by it. Add observers
  // before ConnectFeed: one added later misses the events before it.
  using ConnectionObserver = std::function<void(const ConnectionEvent&)>;
  void AddConnectionObserver(ConnectionObserver observer);

 private:
  void OnConnected();
  void OnClosed();
  void OnMessage(const std::string& text);
  void Notify(ConnectionEvent event);
  // Opens the address the configuration names now; counts the attempt in flight.
  void OpenConfiguredAddress();
  void KeepConnection(std::stop_token stop);

  base::RuntimeState& state_;
  base::OperatorLog& log_;
  base::Metrics* const metrics_;
  Handler handler_;
  std::function<void()> lost_;
  FeedTiming timing_;
  std::mutex connect_mutex_;      // one open at a time (the registered token)
  std::string registered_token_;  // guarded by connect_mutex_

  std::mutex observers_mutex_;  // guards observers_; held while they run, one event at a time
  std::vector<ConnectionObserver> observers_;

  mutable std::mutex mutex_;  // guards the members below
  std::condition_variable_any wake_;
  bool wanted_ = false;  // the operator asked for the feed and has not closed it
  bool connected_ = false;
  int opens_in_flight_ = 0;     // opens whose closed event has not arrived yet
  std::string opened_address_;  // the last address opened, without the token
  int failed_attempts_ = 0;     // reopen attempts since the last drop
  std::optional<std::chrono::steady_clock::time_point> reopen_at_;
  std::chrono::steady_clock::time_point next_ping_;
  unsigned changes_ = 0;  // bumped on every change the keeper must look at

  platform::FeedSocket socket_;  // its threads stop before the members above go
  std::jthread keeper_;          // last: stops first
};

}  // namespace tablebot::feed
