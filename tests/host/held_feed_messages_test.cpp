#include "host/held_feed_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/operator_log.h"

namespace tablebot::host {
namespace {

feed::FeedMessage Message(const std::string& action, const std::string& game) {
  feed::FeedMessage message;
  message.action = action;
  message.rId = game;
  return message;
}

// What arrives while not serving runs once serving resumes, in arrival order and before
// the message that finds it serving; nothing runs twice.
TEST(HeldFeedMessagesTest, MessagesHeldWhileNotServingRunFirstOnceServingResumes) {
  base::OperatorLog log;
  HeldFeedMessages held(log);
  std::vector<std::string> ran;
  const auto run = [&](const feed::FeedMessage& m) { ran.push_back(m.action + ":" + m.rId); };

  held.Deliver(Message("close", "G1"), /*serving=*/false, run);
  held.Deliver(Message("result", "G1"), /*serving=*/false, run);
  EXPECT_TRUE(ran.empty());
  held.Deliver(Message("open", "G2"), /*serving=*/true, run);
  EXPECT_EQ(ran, (std::vector<std::string>{"close:G1", "result:G1", "open:G2"}));
  held.Deliver(Message("close", "G2"), /*serving=*/true, run);
  EXPECT_EQ(ran.size(), 4u);
  EXPECT_TRUE(held.TakeAll().empty());
}

// A pause that never ends is bounded: past the limit the oldest is dropped, with a line.
TEST(HeldFeedMessagesTest, PastTheLimitTheOldestIsDroppedWithALogLine) {
  base::OperatorLog log;
  HeldFeedMessages held(log);
  for (size_t i = 0; i <= HeldFeedMessages::kMaxHeld; ++i) {
    held.Hold(Message("result", "G" + std::to_string(i)));
  }
  const std::vector<feed::FeedMessage> kept = held.TakeAll();
  ASSERT_EQ(kept.size(), HeldFeedMessages::kMaxHeld);
  EXPECT_EQ(kept.front().rId, "G1");
  EXPECT_EQ(kept.back().rId, "G" + std::to_string(HeldFeedMessages::kMaxHeld));
  EXPECT_TRUE(log.Contains("feed: result for game G0 dropped"));
}

}  // namespace
}  // namespace tablebot::host
