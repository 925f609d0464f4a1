#include "platform/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace tablebot::platform {
namespace {

std::string ReadSmallFile(const char* path) {
  std::ifstream in(path);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fields of /proc/self/stat after the command name, which may hold spaces and
// parentheses itself: everything after its last ')' splits at spaces. Field 3 (state) is
// the first of them.
std::vector<std::string> StatFieldsAfterName() {
  const std::string stat = ReadSmallFile("/proc/self/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 1));
  return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

// "btime" of /proc/stat: the Unix time the system booted.
std::optional<int64_t> BootTime() {
  std::istringstream in(ReadSmallFile("/proc/stat"));
  std::string key;
  int64_t value = 0;
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    in.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

std::optional<int64_t> CountOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  int64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor, open while it is read
}

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats stats;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::vector<std::string> f = StatFieldsAfterName();
  // Field n of stat(5) is f[n - 3]: utime 14, stime 15, starttime 22, vsize 23, rss 24.
  if (f.size() >= 22 && ticks > 0 && page > 0) {
    try {
      stats.cpu_seconds =
          static_cast<double>(std::stoll(f[11]) + std::stoll(f[12])) / static_cast<double>(ticks);
      stats.virtual_bytes = std::stoll(f[20]);
      stats.resident_bytes = std::stoll(f[21]) * page;
      if (const std::optional<int64_t> boot = BootTime()) {
        stats.start_time_seconds =
            static_cast<double>(*boot) + static_cast<double>(std::stoll(f[19])) / ticks;
      }
    } catch (const std::exception&) {
      // A stat line in a form we do not know: the figures stay absent.
    }
  }
  stats.open_fds = CountOpenFds();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    stats.max_fds = static_cast<int64_t>(limit.rlim_cur);
  }
  return stats;
}

}  // namespace tablebot::platform
