#include "host/periodic_audit.h"

#include "host/audit_command.h"

namespace tablebot::host {

PeriodicAudit::PeriodicAudit(store::Catalogue& catalogue, base::Metrics& metrics,
                             base::OperatorLog& log, std::chrono::seconds interval)
    : catalogue_(catalogue),
      metrics_(metrics),
      log_(log),
      interval_(interval),
      worker_(interval, [this](std::stop_token) { RunOnce(); }) {}

PeriodicAudit::~PeriodicAudit() { Stop(); }

void PeriodicAudit::Start() {
  if (interval_.count() > 0) worker_.Start();
}

void PeriodicAudit::Stop() { worker_.Stop(); }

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

}  // namespace tablebot::host
