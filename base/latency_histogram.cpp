#include "base/latency_histogram.h"

#include <algorithm>

#include "base/prometheus_text.h"

namespace tablebot::base {

void LatencyHistogram::Observe(std::chrono::steady_clock::duration elapsed) {
  const int64_t us =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  // The first bound at or above the value: Prometheus buckets are "less than or equal".
  const auto* bound = std::lower_bound(kBoundsUs.begin(), kBoundsUs.end(), us);
  buckets_[static_cast<size_t>(bound - kBoundsUs.begin())].fetch_add(1, std::memory_order_relaxed);
  sum_us_.fetch_add(us, std::memory_order_relaxed);
}

int64_t LatencyHistogram::count() const {
  int64_t total = 0;
  for (const auto& bucket : buckets_) total += bucket.load(std::memory_order_relaxed);
  return total;
}

void LatencyHistogram::Render(std::string& out, std::string_view name,
                              std::string_view help) const {
  const std::string base(name);
  prometheus::Family(out, base, "histogram", help);
  const std::string bucket = base + "_bucket";
  int64_t cumulative = 0;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    const std::string le = i < kBoundsUs.size()
                               ? prometheus::RealText(static_cast<double>(kBoundsUs[i]) / 1e6)
                               : std::string("+Inf");
    prometheus::Sample(out, bucket, cumulative, "{" + prometheus::Label("le", le) + "}");
  }
  prometheus::SampleReal(out, base + "_sum",
                         static_cast<double>(sum_us_.load(std::memory_order_relaxed)) / 1e6);
  // The count is the +Inf bucket as rendered, so the two always agree.
  prometheus::Sample(out, base + "_count", cumulative);
}

}  // namespace tablebot::base
