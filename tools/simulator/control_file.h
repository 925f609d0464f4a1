// Commands for a running simulator from the fault runner: lines appended to a file that
// the simulator takes (renames, reads, removes) on its own timer. A file keeps the
// runner a plain script and needs no port of its own.
#pragma once

#include <string>
#include <vector>

namespace tablebot::sim {

// The lines appended to `path` since the last call (blank lines skipped); empty when
// `path` is empty or the file does not exist. Called from one thread only.
std::vector<std::string> TakeControlLines(const std::string& path);

}  // namespace tablebot::sim
