#include "feed/feed_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/feed_server.h"
#include "tests/support/test_certs.h"

namespace tablebot::feed {
namespace {

using namespace std::chrono_literals;
using testing::FeedServer;
using testing::FeedServerOptions;

// Polls `done` until it holds or the bound runs out; the bound only keeps a broken run
// from hanging, no test depends on how fast anything happens.
template <typename Fn>
bool Eventually(Fn done, std::chrono::milliseconds bound = 10s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Lines that begin with `line` (a failure line carries its English reason after it).
int CountLines(const base::OperatorLog& log, const std::string& line) {
  int n = 0;
  for (const auto& l : log.Lines()) n += l.rfind(line, 0) == 0 ? 1 : 0;
  return n;
}

// Records the handler's records; thread-safe.
struct Seen {
  std::mutex mutex;
  std::vector<FeedMessage> records;
  void Add(const FeedMessage& r) {
    std::lock_guard lock(mutex);
    records.push_back(r);
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return records.size();
  }
  FeedMessage at(size_t i) {
    std::lock_guard lock(mutex);
    return records.at(i);
  }
};

// The connection events an observer heard, as "open", "lost", "failed" (an open that
// never opened) or "closed" (asked for); thread-safe.
struct Heard {
  std::mutex mutex;
  std::vector<std::string> events;
  std::string last_address;
  void Add(const ConnectionEvent& e) {
    std::lock_guard lock(mutex);
    events.push_back(e.open ? "open" : e.asked ? "closed" : e.was_open ? "lost" : "failed");
    last_address = e.address;
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex);
    return events;
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return events.size();
  }
};

class FeedClientTest : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "feed-token-7781";

  FeedClientTest() : server_(FeedServerOptions{.token = kToken}) {}

  // Reconnects and keep-alives far enough off that only a test that asks for them sees them.
  FeedClient& Client(FeedTiming timing = {.ping_interval = 1h,
                                          .first_reconnect_pause = 1h,
                                          .max_reconnect_pause = 1h}) {
    if (!client_) {
      client_ = std::make_unique<FeedClient>(
          state_, log_, [this](const FeedMessage& r) { seen_.Add(r); },
          platform::FeedSocketOptions{}, [this] { ++lost_; }, timing);
      client_->AddConnectionObserver([this](const ConnectionEvent& e) { heard_.Add(e); });
    }
    return *client_;
  }

  void ConnectAndWait() {
    state_.config.Update([&](base::TableConfig& c) { c.feed_url = server_.Url(); });
    state_.config.Update([&](base::TableConfig& c) { c.feed_token = kToken; });
    Client().ConnectFeed();
    ASSERT_TRUE(server_.WaitForAccepted(1));
    ASSERT_TRUE(Eventually([&] { return heard_.Count() == 1; }));
    ASSERT_EQ(heard_.Events(), std::vector<std::string>{"open"});
  }

  base::RuntimeState state_;
  base::OperatorLog log_;
  std::atomic<int> lost_{0};
  Seen seen_;
  Heard heard_;
  FeedServer server_;
  std::unique_ptr<FeedClient> client_;
};

TEST_F(FeedClientTest, ConnectsReceivesAndHandsOnDecodedRecords) {
  ASSERT_TRUE(server_.listening());
  ConnectAndWait();
  EXPECT_EQ(server_.Paths(), std::vector<std::string>{std::string("/") + kToken});

  const std::string betting =
      R"({"action":"Betting","data":{"rId":"GB001","state":1,"stopTime":1700000012999},"timestamp":1})";
  ASSERT_EQ(server_.Send(betting), 1);
  ASSERT_TRUE(Eventually([&] { return seen_.size() == 1; }));
  EXPECT_EQ(seen_.at(0).action, "Betting");
  EXPECT_EQ(seen_.at(0).rId, "GB001");
  EXPECT_EQ(seen_.at(0).stopTime, 1700000012999);
  EXPECT_FALSE(log_.Contains(kFeedDataLogPrefix)) << "feed data is logged only when switched on";

  // Switched on: the raw text is logged, the token masked; an unknown text still reaches
  // the handler as an empty record.
  state_.switches.show_feed_data = true;
  const std::string echo = std::string("not json ") + kToken;
  server_.Send(echo);
  ASSERT_TRUE(Eventually([&] { return seen_.size() == 2; }));
  EXPECT_EQ(seen_.at(1).action, "");
  EXPECT_TRUE(log_.Contains(std::string(kFeedDataLogPrefix) + "not json ***"));
  EXPECT_FALSE(log_.Contains(kToken));
}

TEST_F(FeedClientTest, ServerCloseIsLoggedOnce) {
  ConnectAndWait();
  server_.DropClients();
  ASSERT_TRUE(Eventually([&] { return log_.Contains(kFeedClosedLog); }));
  ASSERT_TRUE(server_.WaitForNoClient());
  Client().Stop();  // every queued event has run or been dropped
  EXPECT_EQ(heard_.Events(), (std::vector<std::string>{"open", "lost"}));
  EXPECT_EQ(lost_, 1);
  // The operator's line, with its English reason.
  EXPECT_EQ(CountLines(log_, kFeedClosedLog), 1);
  EXPECT_TRUE(log_.Contains(std::string(kFeedClosedLog) + kFeedLostReason));
}

TEST_F(FeedClientTest, ACloseAskedForIsNoFailure) {
  ConnectAndWait();
  Client().Close();
  ASSERT_TRUE(Eventually([&] { return heard_.Count() == 2; }));
  EXPECT_EQ(heard_.Events(), (std::vector<std::string>{"open", "closed"}));
  EXPECT_TRUE(log_.Contains(std::string(kFeedClosedLog) + kFeedClosedReason));
  EXPECT_FALSE(log_.Contains(kFeedLostReason));
}

TEST_F(FeedClientTest, PingWhileClosedIsHarmlessAndPingWhileOpenArrives) {
  Client().SendFeedPing();  // nothing open yet
  ConnectAndWait();
  Client().SendFeedPing();
  ASSERT_TRUE(server_.WaitForReceived(1));
  server_.DropClients();
  ASSERT_TRUE(Eventually([&] { return log_.Contains(kFeedClosedLog); }));
  Client().SendFeedPing();  // closed again
  // A later open proves the socket still works; only the one PING sent while open arrived.
  Client().ConnectFeed();
  ASSERT_TRUE(Eventually([&] { return CountLines(log_, kFeedConnectedLog) == 2; }));
  Client().SendFeedPing();
  ASSERT_TRUE(server_.WaitForReceived(2));
  EXPECT_EQ(server_.Received(), (std::vector<std::string>{"PING", "PING"}));
}

TEST_F(FeedClientTest, TrailingSlashRule) {
  std::string base = server_.Url();  // ends in "/"
  state_.config.Update([&](base::TableConfig& c) { c.feed_token = kToken; });
  auto connected = [&](int n) {
    return Eventually([&] { return CountLines(log_, kFeedConnectedLog) == n; });
  };
  auto closed = [&](int n) {
    return Eventually([&] { return CountLines(log_, kFeedClosedLog) == n; });
  };

  // Without a slash: one is appended and kept.
  state_.config.Update([&](base::TableConfig& c) { c.feed_url = base + "live"; });
  Client().ConnectFeed();
  ASSERT_TRUE(connected(1));
  EXPECT_EQ(state_.config.Get()->feed_url, base + "live/");

  // Already ending in a slash: used unchanged; the open connection is replaced.
  Client().ConnectFeed();
  ASSERT_TRUE(connected(2));
  ASSERT_TRUE(closed(1));
  EXPECT_EQ(state_.config.Get()->feed_url, base + "live/");
  EXPECT_EQ(server_.Paths(), (std::vector<std::string>{std::string("/live/") + kToken,
                                                       std::string("/live/") + kToken}));

  // Empty: the address becomes "/" + token, which is no WebSocket address; the failed
  // open is reported as a close (after the close of the replaced connection).
  state_.config.Update([&](base::TableConfig& c) { c.feed_url = ""; });
  Client().ConnectFeed();
  EXPECT_EQ(state_.config.Get()->feed_url, "/");
  ASSERT_TRUE(closed(3));
  EXPECT_EQ(server_.accepted(), 2);
}

TEST_F(FeedClientTest, WrongTokenAndRefusedPortEndInTheClosedEvent) {
  state_.config.Update([&](base::TableConfig& c) { c.feed_url = server_.Url(); });
  state_.config.Update([&](base::TableConfig& c) { c.feed_token = "wrong-token"; });
  Client().ConnectFeed();
  ASSERT_TRUE(server_.WaitForRejected(1));
  // The handshake completes before the server refuses the token: open, then lost.
  ASSERT_TRUE(Eventually([&] { return heard_.Count() == 2; }))
      << ::testing::PrintToString(heard_.Events());
  EXPECT_EQ(heard_.Events(), (std::vector<std::string>{"open", "lost"}));
  {
    // The event names the address for a reason, never with the token.
    std::lock_guard lock(heard_.mutex);
    EXPECT_EQ(heard_.last_address, server_.Url());
  }
  EXPECT_EQ(server_.accepted(), 0);

  // A port nobody listens on: take a free one from a server that is gone again. The open
  // fails without ever opening.
  std::string dead_url;
  {
    FeedServer gone(FeedServerOptions{.token = kToken});
    dead_url = gone.Url();
  }
  state_.config.Update([&](base::TableConfig& c) { c.feed_url = dead_url; });
  Client().ConnectFeed();
  ASSERT_TRUE(Eventually([&] { return heard_.Count() == 3; }));
  EXPECT_EQ(heard_.Events().back(), "failed");
  EXPECT_EQ(lost_, 1) << "only the open connection was lost";
}

// A handler that blocks (the lifecycle's video wait) holds back later messages but not
// the connection: PING still goes out, and the queued messages follow in order.
TEST_F(FeedClientTest, BlockedHandlerQueuesMessagesButNotPing) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  bool blocked = false;
  std::vector<std::string> order;
  client_ = std::make_unique<FeedClient>(
      state_, log_,
      [&](const FeedMessage& r) {
        std::unique_lock lock(mutex);
        order.push_back(r.rId);
        if (r.rId == "G1") {
          blocked = true;
          cv.notify_all();
          cv.wait(lock, [&] { return release; });
        }
      },
      platform::FeedSocketOptions{}, nullptr, FeedTiming{.ping_interval = 1h});
  client_->AddConnectionObserver([this](const ConnectionEvent& e) { heard_.Add(e); });
  ConnectAndWait();
  server_.Send(R"({"action":"Cancel","data":{"rId":"G1"}})");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return blocked; }));
  }
  server_.Send(R"({"action":"Cancel","data":{"rId":"G2"}})");
  server_.Send(R"({"action":"Cancel","data":{"rId":"G3"}})");
  client_->SendFeedPing();
  EXPECT_TRUE(server_.WaitForReceived(1)) << "PING must not wait for the handler";
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, std::vector<std::string>{"G1"});
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mutex);
    return order.size() == 3;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"G1", "G2", "G3"}));
}

TEST(FeedReconnectPause, StartsAtOneSecondAndDoublesUpToTheCap) {
  const FeedTiming timing{.first_reconnect_pause = 1s, .max_reconnect_pause = 30s};
  const std::vector<std::chrono::milliseconds> expected = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(ReconnectPause(static_cast<int>(i) + 1, timing), expected[i]) << "attempt " << i + 1;
  }
  EXPECT_EQ(ReconnectPause(1000, timing), 30s);
}

// A dropped connection is reopened by itself, once, and reported lost once; the keep-alive
// goes out on its own while the connection is open.
TEST_F(FeedClientTest, ADroppedConnectionComesBackAndKeepsItselfAlive) {
  Client({.ping_interval = 50ms, .first_reconnect_pause = 50ms, .max_reconnect_pause = 50ms});
  ConnectAndWait();
  ASSERT_TRUE(server_.WaitForReceived(1)) << "PING without anyone asking";
  EXPECT_EQ(server_.Received().front(), kFeedPing);

  server_.DropClients();
  ASSERT_TRUE(server_.WaitForAccepted(2));
  ASSERT_TRUE(Eventually([&] { return log_.Contains("feed: connected again after 1 attempt"); }));
  EXPECT_TRUE(log_.Contains("feed: connection lost; reconnect attempt 1 in 0.1 s"));
  EXPECT_EQ(CountLines(log_, kFeedConnectedLog), 2);
  ASSERT_TRUE(Eventually([&] { return lost_.load() == 1; }));
  EXPECT_EQ(server_.connected_now(), 1) << "one connection, not one per attempt";

  // Closed by the operator's side: no further attempt.
  Client().Close();
  ASSERT_TRUE(server_.WaitForNoClient());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server_.accepted(), 2);
  EXPECT_TRUE(Eventually([&] { return lost_.load() == 2; }));
}

// Nobody listening: the attempts go on with growing pauses, one log line each, and the
// operator's own connect starts the pauses over.
TEST_F(FeedClientTest, FailedAttemptsBackOffUntilTheCap) {
  std::string dead_url;
  {
    FeedServer gone(FeedServerOptions{.token = kToken});
    dead_url = gone.Url();
  }
  state_.config.Update([&](base::TableConfig& c) {
    c.feed_url = dead_url;
    c.feed_token = kToken;
  });
  Client({.ping_interval = 1h, .first_reconnect_pause = 100ms, .max_reconnect_pause = 400ms});
  Client().ConnectFeed();
  ASSERT_TRUE(Eventually([&] { return log_.Contains("reconnect attempt 5 in 0.4 s"); }));
  for (const char* line : {"reconnect attempt 1 in 0.1 s", "reconnect attempt 2 in 0.2 s",
                           "reconnect attempt 3 in 0.4 s", "reconnect attempt 4 in 0.4 s"}) {
    EXPECT_TRUE(log_.Contains(line)) << line;
  }
  EXPECT_EQ(lost_.load(), 0) << "nothing was open, nothing was lost";
  Client().ConnectFeed();
  ASSERT_TRUE(Eventually([&] {
    int firsts = 0;
    for (const auto& l : log_.Lines())
      firsts += l.find("reconnect attempt 1 in") != std::string::npos;
    return firsts == 2;
  }));
}

// wss:// verifies the server: a certificate from an unknown CA ends in the closed event;
// with that CA trusted the same server is reached.
TEST(FeedClientTls, WssVerifiesTheServerCertificate) {
  const testing::TestCerts& certs = testing::SharedTestCerts();
  ASSERT_TRUE(certs.ok()) << certs.error;
  FeedServer server(FeedServerOptions{
      .token = "tls-token-1", .cert_file = certs.cert_file, .key_file = certs.key_file});
  ASSERT_TRUE(server.listening());
  base::RuntimeState state;
  base::OperatorLog log;
  state.config.Update([&](base::TableConfig& c) { c.feed_url = server.Url(); });
  state.config.Update([&](base::TableConfig& c) { c.feed_token = "tls-token-1"; });
  {
    FeedClient untrusting(state, log, nullptr);
    untrusting.ConnectFeed();
    ASSERT_TRUE(Eventually([&] { return CountLines(log, kFeedClosedLog) == 1; }));
  }
  EXPECT_EQ(server.accepted(), 0);
  EXPECT_FALSE(log.Contains(kFeedConnectedLog));

  FeedClient trusting(state, log, nullptr, platform::FeedSocketOptions{.ca_file = certs.ca_file});
  trusting.ConnectFeed();
  ASSERT_TRUE(server.WaitForAccepted(1));
  ASSERT_TRUE(Eventually([&] { return log.Contains(kFeedConnectedLog); }));
}

}  // namespace
}  // namespace tablebot::feed
