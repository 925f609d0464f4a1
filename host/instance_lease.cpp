#include "host/instance_lease.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <chrono>

namespace tablebot::host {

namespace {

std::string HostName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return host;
}

// The process-id namespace this process sees ("pid:[4026531836]"): a process id means the
// same process only within one namespace (one container).
std::string PidNamespace() {
  char target[64] = {};
  const ssize_t n = ::readlink("/proc/self/ns/pid", target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

std::vector<std::string> SplitAtColons(const std::string& text) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (size_t colon; (colon = text.find(':', at)) != std::string::npos; at = colon + 1) {
    parts.push_back(text.substr(at, colon - at));
  }
  parts.push_back(text.substr(at));
  return parts;
}

}  // namespace

std::string LeaseOwnerName() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return HostName() + ":" + std::to_string(::getpid()) + ":" +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) + ":" +
         PidNamespace();
}

bool LeaseOwnerHasEnded(const std::string& owner) {
  // host:pid:started:pid:[namespace] — the namespace itself holds a colon.
  const std::vector<std::string> parts = SplitAtColons(owner);
  if (parts.size() != 5) return false;
  const std::string ns = parts[3] + ":" + parts[4];
  if (parts[0] != HostName() || ns != PidNamespace() || ns.empty()) return false;
  if (parts[1].empty() || parts[1].find_first_not_of("0123456789") != std::string::npos ||
      parts[1].size() > 9) {
    return false;
  }
  const pid_t pid = static_cast<pid_t>(std::stol(parts[1]));
  if (pid <= 1 || pid == ::getpid()) return false;
  // A reused id reads as alive, which only makes this instance wait for the expiry.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

InstanceLease::InstanceLease(store::Catalogue& catalogue, base::OperatorLog& log,
                             base::LeaseFence& fence, std::string group, int seconds)
    : catalogue_(catalogue),
      log_(log),
      fence_(fence),
      group_(std::move(group)),
      seconds_(seconds),
      owner_(LeaseOwnerName()),
      // A third of the lease: two renewals may fail (a database outage) before it runs out.
      renewal_(std::chrono::milliseconds(seconds * 1000 / 3),
               base::PeriodicWorker::PacingBody([this](std::stop_token) { return Renew(); }),
               base::PeriodicWorker::FirstRun::kAfterInterval) {}

InstanceLease::~InstanceLease() { Release(); }

base::Status InstanceLease::Acquire(bool quiet_when_held) {
  std::lock_guard lock(mutex_);
  if (held_) return base::Ok();
  store::LeaseHolder holder;
  const auto sent_at = base::LeaseFence::Clock::now();
  // A holder that crashed on this machine is taken over at once rather than at its expiry:
  // a service manager restarting the program must not be refused for the rest of it.
  switch (catalogue_.TakeLease(group_, owner_, seconds_, &holder, LeaseOwnerHasEnded)) {
    case store::LeaseOutcome::kTaken:
      break;
    case store::LeaseOutcome::kHeldByAnother: {
      const std::string why = "another instance (" + holder.owner + ") serves group " + group_ +
                              " until " + holder.expires_at;
      if (quiet_when_held) return base::Fail(base::ErrorKind::kRefused, why);
      log_.AppendLog(base::LogLevel::kWarn,
                     why + "; this one starts no services (one instance per group)");
      return base::Fail(base::ErrorKind::kRefused, why);
    }
    case store::LeaseOutcome::kFailed:
      log_.AppendLog(base::LogLevel::kError,
                     "the group's lease could not be taken (database); no services started");
      return base::Fail(base::ErrorKind::kFailed,
                        "the group's lease could not be taken (database)");
  }
  held_ = true;
  fence_number_ = holder.fence;
  fence_.Hold({group_, owner_, holder.fence}, std::chrono::seconds(seconds_), sent_at);
  log_.AppendLog("lease on group " + group_ + " taken (fencing number " +
                 std::to_string(holder.fence) + ", " + std::to_string(seconds_) + " s)");
  failing_ = false;
  renewal_.Start();
  return base::Ok();
}

void InstanceLease::Release() {
  {
    std::lock_guard lock(mutex_);
    if (!held_) return;
    held_ = false;
  }
  renewal_.Stop();
  if (const base::Status released = catalogue_.ReleaseLease(group_, owner_); !released) {
    log_.AppendLog(base::LogLevel::kWarn,
                   "the lease on group " + group_ + " could not be given back (" +
                       released.error().reason + "); another instance takes it once it expires (" +
                       std::to_string(seconds_) + " s)");
  }
}

base::PeriodicWorker::Next InstanceLease::Renew() {
  using Next = base::PeriodicWorker::Next;
  const auto lease = std::chrono::seconds(seconds_);
  const auto sent_at = base::LeaseFence::Clock::now();
  store::LeaseHolder holder;
  switch (catalogue_.RenewLease(group_, owner_, fence_number_, seconds_, &holder)) {
    case store::LeaseOutcome::kTaken:
      fence_.Renewed(sent_at);
      if (failing_) log_.AppendLog("the lease on group " + group_ + " is renewed again");
      failing_ = false;
      return Next::After(renewal_.interval());
    case store::LeaseOutcome::kHeldByAnother:
      fence_.Lose("the lease on group " + group_ + " was taken by " +
                  (holder.owner.empty() ? std::string("another instance") : holder.owner) +
                  " while this instance ran (was it stopped too long?)");
      return Next::End();
    case store::LeaseOutcome::kFailed:
      break;
  }
  const auto since = fence_.SinceRenewal(base::LeaseFence::Clock::now());
  if (since >= lease) {
    fence_.Lose("the lease on group " + group_ + " could not be renewed for " +
                std::to_string(since.count() / 1000) + " s (its time is " +
                std::to_string(seconds_) + " s)");
    return Next::End();
  }
  if (!failing_) {
    log_.AppendLog(base::LogLevel::kWarn,
                   "the lease on group " + group_ +
                       " could not be renewed (database); bets and sending stop once half "
                       "its time has passed, the program exits once all of it has");
  }
  failing_ = true;
  // After a failure, soon again: the instance is fenced from half the lease on.
  return Next::After(
      std::min<std::chrono::milliseconds>(renewal_.interval(), std::chrono::seconds(1)));
}

}  // namespace tablebot::host
