// One trial connection to the live table feed, for --check-config: open the configured
// address with the configured token, wait for the table's Login answer, close.
//
// A Q(Core|Gui)Application must exist in the process (the socket runs Qt's WebSocket on a
// thread of its own). Blocks the caller for at most `wait`.
#pragma once

#include <chrono>
#include <string>

namespace tablebot::host {

struct FeedProbeResult {
  bool opened = false;     // the WebSocket handshake succeeded
  bool closed = false;     // the connection ended (or never opened) before the wait was over
  bool logged_in = false;  // a Login message arrived
  std::string login_msg;   // its msg text (the table's word for accepted or refused)
};

FeedProbeResult ProbeFeed(const std::string& feed_url, const std::string& token,
                          const std::string& ca_file, std::chrono::milliseconds wait);

// The feed address as the feed client opens it, without the token: ends in "/".
std::string FeedAddress(const std::string& feed_url);

}  // namespace tablebot::host
