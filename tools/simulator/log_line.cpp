/*
 * Writes one line to stdout as HH:MM:SS.mmm [program] text. The time is read before taking the
 * lock, and the print and flush happen under it, so lines from concurrent callers stay whole and
 * show at once.
 */
#include "tools/simulator/log_line.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tablebot::sim {

void PrintLogLine(const std::string& program, const std::string& text) {
  static std::mutex mutex;  // lines from several threads must not interleave
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // This is the milliseconds past the whole second, 0 to 999, printed with %03d so that 7 ms shows
  // as 007.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  std::lock_guard lock(mutex);
  std::printf("%s.%03d [%s] %s\n", stamp, static_cast<int>(ms), program.c_str(), text.c_str());
  std::fflush(stdout);
}

}  // namespace tablebot::sim
