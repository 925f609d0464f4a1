// The version of this build, the same text everywhere it shows: --version, the log's first
// line, the package version and the metrics. Written at build time from git
// (cmake/WriteBuildVersion.cmake), e.g. "0.1.0+git20261214014324.ae02ba21".
#pragma once

namespace tablebot::base {

const char* BuildVersion();

}  // namespace tablebot::base
