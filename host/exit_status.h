// The one table of exit statuses, shared by every word of the command line and every start
// step, so that a service manager (and a script) can tell what to do from the number alone:
//
//   0  done (or ended by quit, SIGTERM or SIGINT)
//   1  a runtime failure worth another try: the database, Telegram or the feed did not
//      answer, a port is taken, a repair was refused, the audit disagrees, a check failed
//   2  a usage or settings error: another try cannot help until the command line or the
//      settings are fixed
//   3  another instance serves the group
//   4  the group's lease was lost while serving
//   5  the database schema is not this program's version (run tablebot --migrate)
//
// The systemd unit does not restart on 2 and 5 (RestartPreventExitStatus).
#pragma once

#include "base/outcome.h"

namespace tablebot::host {

inline constexpr int kExitOk = 0;
inline constexpr int kExitRuntimeFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitAnotherInstance = 3;
inline constexpr int kExitLeaseLost = 4;
inline constexpr int kExitSchema = 5;

// The status of a step that failed with `error`: a refusal by a rule (a missing setting)
// or input that cannot be acted on is a usage error; everything else may pass on its own.
constexpr int ExitStatusOf(const base::Error& error) {
  switch (error.kind) {
    case base::ErrorKind::kRefused:
    case base::ErrorKind::kInvalid:
      return kExitUsage;
    case base::ErrorKind::kUnavailable:
    case base::ErrorKind::kFailed:
    case base::ErrorKind::kFenced:
    case base::ErrorKind::kClosed:
      break;
  }
  return kExitRuntimeFailure;
}

}  // namespace tablebot::host
