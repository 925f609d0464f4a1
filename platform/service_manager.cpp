#include "platform/service_manager.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace tablebot::platform {

namespace {

// A status text is one line of the notification's key=value list.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

void NotifyReady(const std::string& status) {
  sd_notify(0, ("READY=1\nSTATUS=" + OneLine(status)).c_str());
}

void NotifyStatus(const std::string& status) {
  sd_notify(0, ("STATUS=" + OneLine(status)).c_str());
}

void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

void NotifyWatchdog() { sd_notify(0, "WATCHDOG=1"); }

void NotifyExtendTimeout(std::chrono::microseconds more) {
  sd_notify(0, ("EXTEND_TIMEOUT_USEC=" + std::to_string(more.count())).c_str());
}

std::chrono::microseconds WatchdogInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

}  // namespace tablebot::platform
