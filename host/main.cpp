// tablebot: the program's entry. The one place that chooses the front end.
//
//   tablebot --headless [--config PATH] [--run LIST]
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/headless_console.h"

namespace {

constexpr const char* kUsage =
    "usage: tablebot --headless [--config PATH] [--run LIST]\n"
    "  --config PATH  settings file (default ./tablebot.toml); TABLEBOT_* variables override it\n"
    "  --run LIST     commands run in order at start, e.g. db,feed,server-start\n";

std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  tablebot::host::ConsoleOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      const std::string prefix = std::string(name) + "=";
      if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
      if (arg == name && i + 1 < argc) return std::string(argv[++i]);
      return std::nullopt;
    };
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg.rfind("--config", 0) == 0) {
      auto v = value("--config");
      if (!v) {
        std::fputs(kUsage, stderr);
        return 2;
      }
      options.config_path = *v;
    } else if (arg.rfind("--run", 0) == 0) {
      auto v = value("--run");
      if (!v) {
        std::fputs(kUsage, stderr);
        return 2;
      }
      options.run = SplitCommas(*v);
    } else {
      std::fprintf(stderr, "tablebot: unknown argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }

  if (headless) return tablebot::host::RunHeadless(argc, argv, options);

  // The operator window is the default front end once it exists.
  std::fputs("tablebot: the operator window is not built yet; run with --headless\n", stderr);
  return 1;
}
