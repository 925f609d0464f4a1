// One timestamped line on stdout, flushed at once so a watching script sees it live.
#pragma once

#include <string>

namespace tablebot::sim {

void PrintLogLine(const std::string& program, const std::string& text);

}  // namespace tablebot::sim
