// The latency histogram as Prometheus reads it: cumulative buckets with their bounds,
// an observation exactly on a bound counted in that bucket, the sum in seconds.
#include "base/latency_histogram.h"

#include <gtest/gtest.h>

namespace tablebot::base {
namespace {

using namespace std::chrono_literals;

TEST(LatencyHistogramTest, CumulativeBucketsSumAndCount) {
  LatencyHistogram h;
  h.Observe(3ms);    // first bucket
  h.Observe(10ms);   // exactly on a bound: "less than or equal"
  h.Observe(700ms);  // between 0.5 and 1
  h.Observe(5min);   // past the last bound
  h.Observe(-1ms);   // a clock step backwards counts as 0
  std::string out;
  h.Render(out, "t_seconds", "Test.");
  for (const char* line : {
           "# TYPE t_seconds histogram\n",
           "t_seconds_bucket{le=\"0.005\"} 2\n",
           "t_seconds_bucket{le=\"0.01\"} 3\n",
           "t_seconds_bucket{le=\"0.5\"} 3\n",
           "t_seconds_bucket{le=\"1\"} 4\n",
           "t_seconds_bucket{le=\"120\"} 4\n",
           "t_seconds_bucket{le=\"+Inf\"} 5\n",
           "t_seconds_sum 300.713\n",
           "t_seconds_count 5\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(h.count(), 5);
}

}  // namespace
}  // namespace tablebot::base
