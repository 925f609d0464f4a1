// The settings file is the operator's, but a hand-edited or truncated file must end in a
// clear error, never a crash. LoadSettings reads a path, so each input is written to one
// scratch file per process (in $TMPDIR); no environment variable takes part.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "base/settings.h"

namespace settings = tablebot::base;

namespace {

const std::string& ScratchPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string name = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
                       "/tablebot-fuzz-settings-XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) std::abort();
    ::close(fd);
    return name;
  }();
  return path;
}

void RemoveScratch() { std::remove(ScratchPath().c_str()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ScratchPath();
  std::atexit(RemoveScratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(ScratchPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const settings::EnvLookup no_environment = [](const std::string&) -> std::optional<std::string> {
    return std::nullopt;
  };
  const settings::SettingsLoad load = settings::LoadSettings(ScratchPath(), no_environment);
  if (load.ok) {
    settings::SecretValues(load.settings);
    settings::FirstMissing(load.settings,
                           {"telegram.token", "webhook.port", "webhook.video_signal_allow"});
  }
  return 0;
}
