// `tablebot --repair WORD...`: one repair word for scripts, run beside a serving
// instance (see App::ConnectForRepair). The log goes to standard output. Exit status: 0
// when the word did its work (or found it done), 1 when it was refused or the database
// did not answer, 2 when it could not run (settings, database, not a repair word).
#pragma once

#include <string>
#include <vector>

namespace tablebot::host {

int RunRepairCommand(int argc, char** argv, const std::string& config_path,
                     const std::vector<std::string>& words);

}  // namespace tablebot::host
