#include "tests/support/test_certs.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/process_runner.h"
#include "tests/support/test_env.h"

namespace tablebot::testing {

std::string ProjectSourceDir() {
  if (const char* dir = std::getenv("TABLEBOT_SOURCE_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  // This file is tests/support/test_certs.cpp inside the source tree.
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

TestCerts MakeTestCerts(const std::string& dir) {
  TestCerts certs;
  certs.dir = dir;
  std::string script = ProjectSourceDir() + "/scripts/make-test-certs.sh";
  std::string output;
  auto run = platform::RunProcess("bash", {script, dir}, "",
                                  [&](std::string_view chunk) { output.append(chunk); });
  if (!run.Succeeded()) {
    certs.error = "make-test-certs.sh failed: " + output;
    return certs;
  }
  certs.ca_file = dir + "/ca.pem";
  certs.cert_file = dir + "/server.pem";
  certs.key_file = dir + "/server.key";
  for (const auto* path : {&certs.ca_file, &certs.cert_file, &certs.key_file}) {
    if (!std::filesystem::exists(*path)) certs.error = "missing " + *path;
  }
  return certs;
}

const TestCerts& SharedTestCerts() {
  static std::once_flag once;
  static TestCerts certs;
  std::call_once(once, [] { certs = MakeTestCerts(MakeTempDir("certs")); });
  return certs;
}

}  // namespace tablebot::testing
