#include "telegram/recent_updates.h"

#include <gtest/gtest.h>

#include <string>

namespace tablebot::telegram {
namespace {

TEST(LeadingUpdateId, ReadsTheTopLevelMemberOnly) {
  const struct {
    const char* body;
    int64_t id;
  } cases[] = {
      {R"({"update_id":812345678,"message":{"text":"庄100"}})", 812345678},
      {" {\n \"update_id\" : 7 }", 7},
      {R"({"message":{"text":"x","update_id":9},"update_id":5})", 5},  // the top level's
      {R"({"message":{"text":"\"update_id\":3"}})", 0},                // inside a string: text
      {R"({"update_id":"5"})", 0},
      {R"({"update_id":12x})", 0},
      {R"({"update_id":1234567890123456789012})", 0},
      {R"({"update_id":})", 0},
      {"", 0},
      {R"(["update_id",5])", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(LeadingUpdateId(c.body), c.id) << c.body;
}

TEST(RecentUpdates, RemembersUpToItsCapacityAndForgetsTheOldestFirst) {
  RecentUpdates recent(3);
  auto key = [](int64_t id) { return RecentUpdates::KeyOf(id, "{\"update_id\":1}"); };
  for (int64_t id : {1, 2, 3, 2}) recent.Remember(key(id));  // 2 again takes no second place
  EXPECT_TRUE(recent.Seen(key(1)));
  recent.Remember(key(4));
  EXPECT_FALSE(recent.Seen(key(1)));
  EXPECT_TRUE(recent.Seen(key(2)));
  EXPECT_TRUE(recent.Seen(key(3)));
  EXPECT_TRUE(recent.Seen(key(4)));
  EXPECT_FALSE(recent.Seen(key(5)));
  // Another body under a known id is another post.
  EXPECT_FALSE(recent.Seen(RecentUpdates::KeyOf(2, "{\"update_id\":2,\"x\":1}")));
}

}  // namespace
}  // namespace tablebot::telegram
