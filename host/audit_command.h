// The audit from the operator's side: the report as lines, and `tablebot --audit`, which
// connects to the configured database, reconciles it and exits 0 when it holds, 1 when
// anything disagrees or the database did not answer (the last line says which).
#pragma once

#include <string>
#include <vector>

#include "store/catalogue.h"

namespace tablebot::host {

// "audit: ..." lines: each problem, then one closing line.
std::vector<std::string> AuditLines(const store::AuditReport& report);

// Non-interactive: loads the settings from `config_path`, prints the lines on standard
// output. The exit status as above.
int RunAuditCommand(const std::string& config_path);

}  // namespace tablebot::host
