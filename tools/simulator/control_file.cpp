#include "tools/simulator/control_file.h"

#include <cstdio>
#include <fstream>

namespace tablebot::sim {

std::vector<std::string> TakeControlLines(const std::string& path) {
  std::vector<std::string> lines;
  if (path.empty()) return lines;
  // Renamed first, so that a line the runner appends meanwhile lands in a new file and is
  // read on the next call rather than lost.
  const std::string taken = path + ".taken";
  if (std::rename(path.c_str(), taken.c_str()) != 0) return lines;
  std::ifstream in(taken);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  std::remove(taken.c_str());
  return lines;
}

}  // namespace tablebot::sim
