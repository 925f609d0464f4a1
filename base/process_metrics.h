// The process collector of the metrics page: the standard process_* families (CPU time,
// resident and virtual memory, open and maximum file descriptors, start time), read from
// the kernel at each render. Any thread.
#pragma once

#include <string>

#include "platform/process_stats.h"

namespace tablebot::base {

// Appends the families of `stats`; a figure that could not be read is left out whole.
void RenderProcessMetrics(const platform::ProcessStats& stats, std::string& out);

}  // namespace tablebot::base
