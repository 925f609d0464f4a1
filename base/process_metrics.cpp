#include "base/process_metrics.h"

#include "base/prometheus_text.h"

namespace tablebot::base {
namespace {

template <typename T>
void Figure(std::string& out, const char* name, const char* type, const char* help,
            const std::optional<T>& value) {
  if (!value) return;
  prometheus::Family(out, name, type, help);
  if constexpr (std::is_floating_point_v<T>) {
    prometheus::SampleReal(out, name, *value);
  } else {
    prometheus::Sample(out, name, *value);
  }
}

}  // namespace

void RenderProcessMetrics(const platform::ProcessStats& stats, std::string& out) {
  Figure(out, "process_cpu_seconds_total", "counter",
         "Total user and system CPU time spent in seconds.", stats.cpu_seconds);
  Figure(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
         stats.resident_bytes);
  Figure(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
         stats.virtual_bytes);
  Figure(out, "process_start_time_seconds", "gauge",
         "Start time of the process since unix epoch in seconds.", stats.start_time_seconds);
  Figure(out, "process_open_fds", "gauge", "Number of open file descriptors.", stats.open_fds);
  Figure(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
         stats.max_fds);
}

}  // namespace tablebot::base
