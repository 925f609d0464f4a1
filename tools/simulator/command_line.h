// A small reader of "--name value" / "--name=value" options shared by the simulator
// programs. Every getter takes its option out of the list, so Leftovers() names the options
// a program does not know.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tablebot::sim {

class CommandLine {
 public:
  CommandLine(int argc, char** argv);

  bool Flag(const std::string& name);
  std::string Text(const std::string& name, const std::string& fallback = "");
  // A whole number in [low, high]; a missing option gives `fallback`, a malformed or out
  // of range one is recorded as an error and also gives `fallback`.
  std::int64_t Number(const std::string& name, std::int64_t fallback, std::int64_t low,
                      std::int64_t high);

  void AddError(const std::string& error) { errors_.push_back(error); }
  // Errors so far plus one per option nobody asked for.
  std::vector<std::string> Problems() const;

 private:
  std::map<std::string, std::optional<std::string>> options_;
  std::vector<std::string> errors_;
};

// The first line of a file with surrounding white space removed; nullopt when the file
// cannot be read or the line is empty. For secrets kept out of the process list.
std::optional<std::string> ReadSecretFile(const std::string& path);

// Reads option `name` or, when absent, the file named by option `name`-file.
std::string SecretOption(CommandLine& args, const std::string& name);

}  // namespace tablebot::sim
