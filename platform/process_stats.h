// This process's own figures as the kernel keeps them (/proc/self): CPU time, memory,
// file descriptors and the start time, for the metrics page's process collector.
//
// Reads a few small files each call; any thread. A figure that cannot be read is absent.
#pragma once

#include <cstdint>
#include <optional>

namespace tablebot::platform {

struct ProcessStats {
  std::optional<double> cpu_seconds;         // user and system time
  std::optional<int64_t> resident_bytes;     // resident set size
  std::optional<int64_t> virtual_bytes;      // virtual memory size
  std::optional<double> start_time_seconds;  // Unix time the process started
  std::optional<int64_t> open_fds;           // entries of /proc/self/fd
  std::optional<int64_t> max_fds;            // the soft limit on open files
};

ProcessStats ReadProcessStats();

}  // namespace tablebot::platform
