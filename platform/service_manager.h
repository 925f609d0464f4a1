// Telling the service manager (systemd) how the service is doing: ready once its start
// steps are up, alive at the watchdog's pace, stopping when it shuts down, and a status
// line for `systemctl status`.
//
// Every call is a no-op when the process was not started by a service manager that asked
// for notifications (no NOTIFY_SOCKET). Safe from any thread.
#pragma once

#include <chrono>
#include <string>

namespace tablebot::platform {

void NotifyReady(const std::string& status);
void NotifyStatus(const std::string& status);
void NotifyStopping();
void NotifyWatchdog();
// Asks for `more` time before the manager gives up on a start that has not reported ready.
void NotifyExtendTimeout(std::chrono::microseconds more);

// How often the manager wants to hear that the process is alive; zero when it does not
// watch (no WatchdogSec=, or not under a service manager).
std::chrono::microseconds WatchdogInterval();

}  // namespace tablebot::platform
