// The live table feed connection: binds the WebSocket client to the operator log, the
// decoder and the game lifecycle.
//
// Threads. ConnectFeed and SendFeedPing are called from the window's thread (the PING
// timer); both only queue work for the socket's own I/O thread. The connection events and
// the handler run on the feed event thread, one message at a time, each to completion
// before the next (see platform/feed_socket.h).
//
// Lifetime: owned by the host. Stop (or the destructor) must come after whatever makes a
// blocked handler return (GameLifecycle::Shutdown), since it waits for the handler.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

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

class FeedClient {
 public:
  using Handler = std::function<void(const rg_BaiJiaLeXiaoXiJieXi&)>;

  // `handler` receives every decoded message on the feed event thread (normally
  // GameLifecycle::HandleFeedMessage). `metrics`, when given, follows the connection state.
  FeedClient(base::RuntimeState& state, base::OperatorLog& log, Handler handler,
             platform::FeedSocketOptions options = {}, base::Metrics* metrics = nullptr);
  ~FeedClient();

  // Opens the configured feed address, with "/" added when it does not end in one (the
  // change is kept; an empty address becomes "/"), followed by the feed token. The token is
  // registered with the log as a secret.
  void ConnectFeed();
  // Sends "PING"; harmless when the connection is not open.
  void SendFeedPing();
  void Close();
  void Stop();

 private:
  void OnMessage(const std::string& text);

  base::RuntimeState& state_;
  base::OperatorLog& log_;
  base::Metrics* const metrics_;
  Handler handler_;
  std::atomic<bool> close_asked_{false};  // Close() since the last ConnectFeed
  std::mutex connect_mutex_;              // one ConnectFeed at a time (the registered token)
  std::string registered_token_;          // guarded by connect_mutex_
  platform::FeedSocket socket_;           // last: its threads stop before the members above go
};

}  // namespace tablebot::feed
