#include "host/periodic_audit.h"

#include "host/audit_command.h"

namespace tablebot::host {

PeriodicAudit::PeriodicAudit(store::Catalogue& catalogue, base::Metrics& metrics,
                             base::OperatorLog& log, std::chrono::seconds interval)
    : catalogue_(catalogue), metrics_(metrics), log_(log), interval_(interval) {}

PeriodicAudit::~PeriodicAudit() { Stop(); }

void PeriodicAudit::Start() {
  if (interval_.count() <= 0) return;
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void PeriodicAudit::Stop() {
  std::jthread thread;
  {
    std::lock_guard lock(mutex_);
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  thread.request_stop();
  wake_.notify_all();
  thread.join();
}

bool PeriodicAudit::RunOnce() {
  const store::AuditReport report = catalogue_.Audit();
  // A run that could not read leaves the last outcome standing: its age tells monitoring.
  if (report.ran) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    metrics_.AuditRan(report.Holds(), static_cast<int64_t>(report.problems.size()),
                      std::chrono::duration_cast<std::chrono::seconds>(now).count());
  }
  const base::LogLevel level = report.Holds() ? base::LogLevel::kInfo : base::LogLevel::kWarn;
  for (const std::string& line : AuditLines(report)) log_.AppendLog(level, line);
  return report.ran && report.Holds();
}

void PeriodicAudit::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    RunOnce();
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, stop, interval_, [] { return false; });
  }
}

}  // namespace tablebot::host
