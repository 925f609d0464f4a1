// A latency distribution as a Prometheus histogram: fixed buckets from 5 ms to 2 min,
// their counts, the sum and the count.
//
// Thread-safe and lock-free: Observe is a few relaxed atomic additions, so it may sit on
// the money path. A render taken while others observe may be one observation behind in
// some buckets; every bucket line it writes is still cumulative.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tablebot::base {

class LatencyHistogram {
 public:
  // Upper bounds of the buckets in microseconds; a last bucket (+Inf) takes the rest.
  static constexpr std::array<int64_t, 14> kBoundsUs = {
      5'000,     10'000,    25'000,    50'000,     100'000,    250'000,    500'000,
      1'000'000, 2'500'000, 5'000'000, 10'000'000, 30'000'000, 60'000'000, 120'000'000};

  void Observe(std::chrono::steady_clock::duration elapsed);

  // The family: HELP, TYPE, every _bucket line with its `le`, _sum (seconds) and _count.
  void Render(std::string& out, std::string_view name, std::string_view help) const;

  int64_t count() const;

 private:
  std::array<std::atomic<int64_t>, kBoundsUs.size() + 1> buckets_{};  // not cumulative
  std::atomic<int64_t> sum_us_{0};
};

}  // namespace tablebot::base
