// Throwaway TLS material for tests and the demo: a CA and a server certificate for
// localhost and 127.0.0.1, made by scripts/make-test-certs.sh (openssl).
#pragma once

#include <string>

namespace tablebot::testing {

struct TestCerts {
  std::string dir;
  std::string ca_file;    // the CA certificate a client trusts
  std::string cert_file;  // server certificate followed by the CA (the chain)
  std::string key_file;   // the server's private key
  std::string error;      // why making them failed; empty on success
  bool ok() const { return error.empty() && !ca_file.empty(); }
};

// Makes a fresh CA and server certificate in `dir` (created when missing).
TestCerts MakeTestCerts(const std::string& dir);

// One set per process, made on first use in a temporary directory. Thread-safe.
const TestCerts& SharedTestCerts();

// The project's source tree: TABLEBOT_SOURCE_DIR when set (CTest sets it), otherwise
// derived from where this file was compiled, so a test binary also runs on its own.
std::string ProjectSourceDir();

}  // namespace tablebot::testing
