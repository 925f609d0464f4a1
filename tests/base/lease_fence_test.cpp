// The self-fence reads only the monotonic clock: serving up to half the lease after the
// last confirmed renewal, not after it, and never again once lost.
#include "base/lease_fence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tablebot::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(LeaseFence, ServesUntilHalfTheLeaseHasPassedSinceTheLastRenewal) {
  const LeaseFence::Clock::time_point t0{seconds(1000)};
  struct Case {
    milliseconds renewed_after;  // the last confirmed renewal, after t0 (0: none since Hold)
    milliseconds now_after;
    bool serving;
  };
  const std::vector<Case> cases = {
      {milliseconds(0), milliseconds(0), true},
      {milliseconds(0), milliseconds(15000), true},  // exactly half of 30 s
      {milliseconds(0), milliseconds(15001), false},
      {milliseconds(0), milliseconds(40000), false},  // frozen past the lease
      {milliseconds(10000), milliseconds(25000), true},
      {milliseconds(10000), milliseconds(25001), false},
  };
  for (const Case& c : cases) {
    LeaseFence fence;
    EXPECT_TRUE(fence.Serving(t0)) << "no lease held yet";
    fence.Hold({"g", "me", 7}, seconds(30), t0);
    if (c.renewed_after.count() > 0) fence.Renewed(t0 + c.renewed_after);
    fence.Renewed(t0 - seconds(5));  // a late answer to an older renewal changes nothing
    EXPECT_EQ(fence.Serving(t0 + c.now_after), c.serving)
        << c.renewed_after.count() << " " << c.now_after.count();
  }
}

TEST(LeaseFence, LosingIsForGoodAndTellsTheHandlerOnce) {
  const LeaseFence::Clock::time_point t0{seconds(1000)};
  LeaseFence fence;
  std::vector<std::string> told;
  fence.SetLostHandler([&](const std::string& why) { told.push_back(why); });
  fence.Hold({"g", "me", 7}, seconds(30), t0);
  fence.Lose("taken by another");
  fence.Lose("again");
  fence.Renewed(t0 + seconds(1));
  EXPECT_FALSE(fence.Serving(t0 + seconds(1)));
  EXPECT_TRUE(fence.Lost());
  EXPECT_EQ(told, std::vector<std::string>{"taken by another"});
  ASSERT_TRUE(fence.CurrentToken().has_value());
  EXPECT_EQ(fence.CurrentToken()->number, 7);
}

}  // namespace
}  // namespace tablebot::base
