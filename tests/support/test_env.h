// Where a test finds the project's files and the run's throwaway services.
#pragma once

#include <string>

namespace tablebot::testing {

// The source tree (TABLEBOT_SOURCE_DIR, set by CTest), ending without "/".
std::string SourceDir();

// A fresh, empty directory under the build's temporary area for this test.
std::string MakeTempDir(const std::string& label);

// A loopback port nothing listens on just now (bound, read and closed again); 0 when the
// system gave none.
int UnusedLoopbackPort();

}  // namespace tablebot::testing
