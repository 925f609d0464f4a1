#include "host/feed_probe.h"

#include <condition_variable>
#include <mutex>

#include "feed/feed_message.h"
#include "platform/feed_socket.h"

namespace tablebot::host {

std::string FeedAddress(const std::string& feed_url) {
  if (feed_url.empty() || feed_url.back() != '/') return feed_url + "/";
  return feed_url;
}

FeedProbeResult ProbeFeed(const std::string& feed_url, const std::string& token,
                          const std::string& ca_file, std::chrono::milliseconds wait) {
  // Written by the feed's event thread, read here; the socket is stopped before `shared`
  // goes away, so no event runs after this function returns.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    FeedProbeResult result;  // guarded by mutex
  } shared;
  auto update = [&shared](auto&& change) {
    {
      std::lock_guard lock(shared.mutex);
      change(shared.result);
    }
    shared.changed.notify_all();
  };
  platform::FeedSocket socket(
      platform::FeedSocketEvents{
          .connected = [&] { update([](FeedProbeResult& r) { r.opened = true; }); },
          .closed = [&] { update([](FeedProbeResult& r) { r.closed = true; }); },
          .message =
              [&](const std::string& text) {
                const feed::FeedMessage m = feed::DecodeFeedMessage(text);
                if (m.action != "Login") return;
                update([&](FeedProbeResult& r) {
                  r.logged_in = true;
                  r.login_msg = m.msg;
                });
              },
      },
      platform::FeedSocketOptions{.ca_file = ca_file,
                                  .handshake_timeout_ms = static_cast<int>(wait.count())});
  socket.Open(FeedAddress(feed_url) + token);
  FeedProbeResult result;
  {
    std::unique_lock lock(shared.mutex);
    shared.changed.wait_for(lock, wait,
                            [&] { return shared.result.closed || shared.result.logged_in; });
    result = shared.result;
  }
  socket.Stop();
  return result;
}

}  // namespace tablebot::host
