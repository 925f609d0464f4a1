#include "store/line_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

namespace tablebot::store {
namespace {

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

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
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

std::string Lines(const std::vector<JournalRecord>& records) {
  std::string text;
  for (const JournalRecord& record : records) text += JournalRecordLine(record) + "\n";
  return text;
}

}  // namespace

std::string JournalRecordLine(const JournalRecord& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += '\t';
    line += Escape(fields[i]);
  }
  return line;
}

std::optional<JournalRecord> ParseJournalRecord(const std::string& line) {
  JournalRecord fields;
  size_t at = 0;
  for (;;) {
    const size_t tab = line.find('\t', at);
    std::optional<std::string> field =
        Unescape(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (!field) return std::nullopt;
    fields.push_back(std::move(*field));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  return fields;
}

void LineJournal::SetPath(std::string path) {
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
}

std::string LineJournal::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

bool LineJournal::Append(const std::vector<JournalRecord>& records) {
  std::lock_guard lock(mutex_);
  if (path_.empty() || records.empty()) return true;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, Lines(records));
  return ::close(fd) == 0 && written;
}

std::vector<JournalRecord> LineJournal::Read() const {
  std::lock_guard lock(mutex_);
  std::vector<JournalRecord> records;
  if (path_.empty()) return records;
  std::ifstream file(path_);
  std::string line;
  while (std::getline(file, line)) {
    if (auto record = ParseJournalRecord(line)) records.push_back(std::move(*record));
  }
  return records;
}

bool LineJournal::Replace(const std::vector<JournalRecord>& remaining) {
  std::lock_guard lock(mutex_);
  if (path_.empty()) return true;
  if (remaining.empty()) return ::unlink(path_.c_str()) == 0 || errno == ENOENT;
  const std::string temporary = path_ + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, Lines(remaining));
  if (::close(fd) != 0 || !written) return false;
  return ::rename(temporary.c_str(), path_.c_str()) == 0;
}

}  // namespace tablebot::store
