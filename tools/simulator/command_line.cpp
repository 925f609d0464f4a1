/*
 * Parses long options into a name-to-value map, and each getter removes the option it reads,
 * recording a malformed one as an error. Anything still in the map becomes an unknown-option
 * problem, so Problems() belongs after every getter the program calls. SecretOption layers a
 * direct value over a file read by ReadSecretFile.
 */
#include "tools/simulator/command_line.h"

#include <charconv>
#include <fstream>

namespace tablebot::sim {

CommandLine::CommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Bare words and a lone "--" are errors, not values; a later duplicate name overwrites the
    // earlier one in the map.
    if (arg.rfind("--", 0) != 0 || arg.size() == 2) {
      errors_.push_back("unexpected argument: " + arg);
      continue;
    }
    arg.erase(0, 2);
    const auto eq = arg.find('=');
    if (eq != std::string::npos) {
      options_[arg.substr(0, eq)] = arg.substr(eq + 1);
    } else if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
      options_[arg] = std::string(argv[++i]);
    } else {
      options_[arg] = std::nullopt;
    }
  }
}

bool CommandLine::Flag(const std::string& name) {
  auto it = options_.find(name);
  if (it == options_.end()) return false;
  const bool has_value = it->second.has_value();
  options_.erase(it);
  // The flag still counts as set even when the stray value is reported.
  if (has_value) errors_.push_back("--" + name + " takes no value");
  return true;
}

std::string CommandLine::Text(const std::string& name, const std::string& fallback) {
  auto it = options_.find(name);
  if (it == options_.end()) return fallback;
  std::optional<std::string> value = it->second;
  options_.erase(it);
  if (!value) {
    errors_.push_back("--" + name + " needs a value");
    return fallback;
  }
  return *value;
}

std::int64_t CommandLine::Number(const std::string& name, std::int64_t fallback, std::int64_t low,
                                 std::int64_t high) {
  auto it = options_.find(name);
  if (it == options_.end()) return fallback;
  std::optional<std::string> value = it->second;
  options_.erase(it);
  std::int64_t number = 0;
  if (value) {
    const char* first = value->data();
    const char* last = first + value->size();
    // from_chars accepts no leading "+" or spaces, and end == last refuses "12x"; an empty value
    // fails too.
    auto [end, ec] = std::from_chars(first, last, number);
    if (ec == std::errc() && end == last && number >= low && number <= high) return number;
  }
  errors_.push_back("--" + name + " needs a whole number from " + std::to_string(low) + " to " +
                    std::to_string(high));
  return fallback;
}

std::vector<std::string> CommandLine::Problems() const {
  std::vector<std::string> problems = errors_;
  for (const auto& [name, value] : options_) problems.push_back("unknown option --" + name);
  return problems;
}

std::optional<std::string> ReadSecretFile(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  const auto first = line.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  const auto last = line.find_last_not_of(" \t\r\n");
  return line.substr(first, last - first + 1);
}

std::string SecretOption(CommandLine& args, const std::string& name) {
  std::string value = args.Text(name);
  const std::string file = args.Text(name + "-file");
  // Both options are read first so neither is left over as unknown; a direct value wins, and with
  // neither given the result is empty.
  if (!value.empty() || file.empty()) return value;
  std::optional<std::string> from_file = ReadSecretFile(file);
  if (!from_file) {
    args.AddError("--" + name + "-file: cannot read a value from " + file);
    return {};
  }
  return *from_file;
}

}  // namespace tablebot::sim
