#include "host/instance_lease.h"

#include <unistd.h>

#include <chrono>

namespace tablebot::host {

namespace {

std::string OwnerName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::string(host) + ":" + std::to_string(::getpid()) + ":" +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace

InstanceLease::InstanceLease(store::Catalogue& catalogue, base::OperatorLog& log, std::string group,
                             int seconds)
    : catalogue_(catalogue),
      log_(log),
      group_(std::move(group)),
      seconds_(seconds),
      owner_(OwnerName()) {}

InstanceLease::~InstanceLease() { Release(); }

bool InstanceLease::Acquire() {
  std::lock_guard lock(mutex_);
  if (held_) return true;
  store::LeaseHolder holder;
  switch (catalogue_.TakeLease(group_, owner_, seconds_, &holder)) {
    case store::LeaseOutcome::kTaken:
      break;
    case store::LeaseOutcome::kHeldByAnother:
      log_.AppendLog("another instance (" + holder.owner + ") serves group " + group_ + " until " +
                     holder.expires_at + "; this one starts no services (one instance per group)");
      return false;
    case store::LeaseOutcome::kFailed:
      log_.AppendLog("the group's lease could not be taken (database); no services started");
      return false;
  }
  held_ = true;
  thread_ = std::jthread([this](std::stop_token stop) { Renew(stop); });
  return true;
}

void InstanceLease::Release() {
  std::jthread thread;
  {
    std::lock_guard lock(mutex_);
    if (!held_) return;
    held_ = false;
    thread = std::move(thread_);
  }
  thread.request_stop();
  wake_.notify_all();
  thread.join();
  catalogue_.ReleaseLease(group_, owner_);
}

void InstanceLease::Renew(std::stop_token stop) {
  // A third of the lease: two renewals may fail (a database outage) before it runs out.
  const auto interval = std::chrono::milliseconds(seconds_ * 1000 / 3);
  std::mutex wait_mutex;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(wait_mutex);
      wake_.wait_for(lock, stop, interval, [] { return false; });
    }
    if (stop.stop_requested()) return;
    store::LeaseHolder holder;
    if (catalogue_.TakeLease(group_, owner_, seconds_, &holder) ==
        store::LeaseOutcome::kHeldByAnother) {
      log_.AppendLog("the lease on group " + group_ + " was taken by " + holder.owner +
                     " while this instance ran (was it stopped too long?)");
    }
  }
}

}  // namespace tablebot::host
