// Where a test finds the project's files and the run's throwaway services.
#pragma once

#include <string>

namespace tablebot::testing {

// The source tree (TABLEBOT_SOURCE_DIR, set by CTest), ending without "/".
std::string SourceDir();

// A fresh, empty directory under the build's temporary area for this test.
std::string MakeTempDir(const std::string& label);

}  // namespace tablebot::testing
