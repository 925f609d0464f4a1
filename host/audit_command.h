// The audit from the operator's side: the report as lines, and `tablebot --audit`, which
// connects to the configured database, reconciles it and exits 0 when it holds, 1 when
// anything disagrees or the database did not answer (the last line says which).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "store/catalogue.h"

namespace tablebot::host {

// "audit: ..." lines: each problem, then one closing line.
std::vector<std::string> AuditLines(const store::AuditReport& report);

// For the run-once commands: loads the settings from `config_path`, connects the database
// (bringing its schema up to date), runs `body` with its catalogue and closes the pool; the
// log goes to standard error. `body`'s exit status; 2 for bad settings, 1 (after
// `unconnected`, when given) when the database did not answer, 5 when its schema cannot be
// brought to this program's version.
int WithConfiguredCatalogue(const std::string& config_path,
                            const std::function<int(store::Catalogue&)>& body,
                            const std::function<void()>& unconnected = nullptr);

// Non-interactive: loads the settings from `config_path`, prints the lines on standard
// output. The exit status as above.
int RunAuditCommand(const std::string& config_path);

}  // namespace tablebot::host
