#include "store/result_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <fstream>
#include <optional>

namespace tablebot::store {

namespace {

constexpr char kVersion[] = "r1";

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
      char code[4];
      std::snprintf(code, sizeof code, "%%%02X", static_cast<unsigned char>(c));
      out += code;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int value = std::stoi(text.substr(i + 1, 2), nullptr, 16);
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// Writes all of `text` to `fd` and flushes it to the disk.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return ::fsync(fd) == 0;
}

}  // namespace

std::string JournalLine(const std::string& game, const ResultRecord& r) {
  std::string line = kVersion;
  for (const std::string* field :
       {&game, &r.codes, &r.main_side, &r.tie, &r.banker_pair, &r.lucky_six, &r.player_pair}) {
    line += '\t';
    line += Escape(*field);
  }
  line += r.lucky_six_three_cards ? "\t1" : "\t0";
  return line;
}

std::optional<KeptResult> ParseJournalLine(const std::string& line) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) {
    fields.push_back(line.substr(at, tab - at));
  }
  fields.push_back(line.substr(at));
  if (fields.size() != 9 || fields[0] != kVersion) return std::nullopt;
  std::vector<std::string> values;
  for (size_t i = 1; i < 8; ++i) {
    std::optional<std::string> value;
    try {
      value = Unescape(fields[i]);
    } catch (const std::exception&) {  // not hexadecimal after '%'
      return std::nullopt;
    }
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
  }
  if (values[0].empty() || (fields[8] != "0" && fields[8] != "1")) return std::nullopt;
  ResultRecord r{values[1], values[2], values[3],       values[4],
                 values[5], values[6], fields[8] == "1"};
  return KeptResult{values[0], std::move(r)};
}

void ResultJournal::SetPath(std::string path) {
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
}

bool ResultJournal::Append(const std::string& game, const ResultRecord& result) {
  std::lock_guard lock(mutex_);
  if (path_.empty()) return true;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, JournalLine(game, result) + "\n");
  return ::close(fd) == 0 && written;
}

std::vector<KeptResult> ResultJournal::Read() const {
  std::lock_guard lock(mutex_);
  std::vector<KeptResult> kept;
  if (path_.empty()) return kept;
  std::ifstream file(path_);
  std::string line;
  while (std::getline(file, line)) {
    if (auto result = ParseJournalLine(line)) kept.push_back(std::move(*result));
  }
  return kept;
}

bool ResultJournal::Replace(const std::vector<KeptResult>& remaining) {
  std::lock_guard lock(mutex_);
  if (path_.empty()) return true;
  if (remaining.empty()) return ::unlink(path_.c_str()) == 0 || errno == ENOENT;
  const std::string temporary = path_ + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text;
  for (const auto& [game, result] : remaining) text += JournalLine(game, result) + "\n";
  const bool written = WriteAll(fd, text);
  if (::close(fd) != 0 || !written) return false;
  return ::rename(temporary.c_str(), path_.c_str()) == 0;
}

}  // namespace tablebot::store
