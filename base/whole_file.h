// A whole file read at once, with the system's reason when it cannot be, and whether others
// than its owner may read it (a settings or secret file should not be).
#pragma once

#include <optional>
#include <string>

namespace tablebot::base {

struct FileText {
  std::optional<std::string> text;
  std::string why;      // strerror text when `text` is empty
  bool shared = false;  // readable by group or others
};

FileText ReadFileText(const std::string& path);

}  // namespace tablebot::base
