#include "host/media_settings_edit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

namespace tablebot::host {
namespace {

std::string Trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  const size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// The table a header line opens ("media" for "[media]  # ids"); "" when the line is not a
// header. Arrays of tables ("[[x]]") count as headers of another table.
std::optional<std::string> HeaderOf(const std::string& line) {
  const std::string t = Trimmed(line);
  if (t.empty() || t[0] != '[') return std::nullopt;
  const size_t close = t.find(']');
  if (close == std::string::npos) return std::nullopt;
  if (t.size() > 1 && t[1] == '[') return std::string("[[array]]");
  return Trimmed(t.substr(1, close - 1));
}

// The key a "key = value" line sets; "" for comments, blank lines and anything else.
std::string KeyOf(const std::string& line) {
  const std::string t = Trimmed(line);
  if (t.empty() || t[0] == '#') return "";
  const size_t equals = t.find('=');
  if (equals == std::string::npos) return "";
  std::string key = Trimmed(t.substr(0, equals));
  if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front())
    key = key.substr(1, key.size() - 2);
  return key;
}

// What follows the value on a "key = value  # comment" line (the spaces and the comment),
// so that rewriting the value keeps it.
std::string AfterValue(const std::string& line) {
  size_t at = line.find('=') + 1;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  if (at < line.size() && (line[at] == '"' || line[at] == '\'')) {
    const char quote = line[at];
    for (++at; at < line.size() && line[at] != quote; ++at) {
      if (quote == '"' && line[at] == '\\') ++at;
    }
    ++at;
  } else {
    while (at < line.size() && line[at] != '#' && line[at] != ' ' && line[at] != '\t') ++at;
  }
  if (at >= line.size()) return "";
  std::string rest = line.substr(at);
  if (!rest.empty() && rest.back() == '\r') rest.pop_back();
  return Trimmed(rest).empty() ? "" : rest;
}

std::string Assignment(const std::string& key, const std::string& id) {
  return key + " = \"" + id + "\"";
}

}  // namespace

std::string WithMediaIds(const std::string& text, const std::map<std::string, std::string>& ids) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  std::set<std::string> written;
  std::vector<std::string> out;
  bool in_media = false;
  bool media_seen = false;
  size_t media_end = std::string::npos;  // where keys not found are added: after its last key
  for (const std::string& line : lines) {
    if (const auto header = HeaderOf(line)) {
      in_media = *header == "media";
      media_seen = media_seen || in_media;
      out.push_back(line);
      if (in_media) media_end = out.size();
      continue;
    }
    const std::string key = in_media ? KeyOf(line) : "";
    const auto id = ids.find(key);
    if (!key.empty() && id != ids.end() && !written.contains(key)) {
      out.push_back(Assignment(key, id->second) + AfterValue(line));
      written.insert(key);
    } else {
      out.push_back(line);
    }
    if (in_media && !key.empty()) media_end = out.size();
  }
  std::vector<std::string> added;
  for (const auto& [key, id] : ids) {
    if (!written.contains(key)) added.push_back(Assignment(key, id));
  }
  if (!added.empty() && !media_seen) {
    if (!out.empty() && !Trimmed(out.back()).empty()) out.push_back("");
    out.push_back("[media]");
    media_end = out.size();
  }
  out.insert(
      out.begin() + static_cast<long>(media_end == std::string::npos ? out.size() : media_end),
      added.begin(), added.end());
  std::string result;
  for (const std::string& line : out) result += line + "\n";
  return result;
}

std::string WriteMediaIds(const std::string& path, const std::map<std::string, std::string>& ids) {
  for (const auto& [key, id] : ids) {
    // Telegram's file ids are letters, digits, '-' and '_'; anything else is not written.
    for (unsigned char c : id) {
      if (!std::isalnum(c) && c != '-' && c != '_') {
        return "the id for " + key + " holds a character a file id does not; nothing written";
      }
    }
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot read " + path + ": " + std::strerror(errno);
  struct stat st {};
  std::string text;
  char chunk[4096];
  ssize_t n = 0;
  if (::fstat(fd, &st) == 0) {
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  }
  const int read_errno = errno;
  ::close(fd);
  if (n < 0) return "cannot read " + path + ": " + std::strerror(read_errno);
  const mode_t mode = st.st_mode & 07777;

  // Writes `content` to a new file with the settings file's mode (it holds secrets) and
  // owner; false with errno set when that fails.
  auto write_new = [&](const std::string& where, const std::string& content) {
    const int out = ::open(where.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return false;
    bool ok = ::fchmod(out, mode) == 0;
    if (ok && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
      ok = ::fchown(out, st.st_uid, st.st_gid) == 0;
    }
    for (size_t done = 0; ok && done < content.size();) {
      const ssize_t w = ::write(out, content.data() + done, content.size() - done);
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) done += static_cast<size_t>(w);
    }
    ok = ok && ::fsync(out) == 0;
    const int saved = errno;
    ::close(out);
    errno = saved;
    if (!ok) ::unlink(where.c_str());
    return ok;
  };
  const std::string backup = path + ".bak";
  if (!write_new(backup, text)) {
    return "cannot keep the old file as " + backup + ": " + std::strerror(errno) +
           "; nothing written";
  }
  const std::string temporary = path + ".new";
  if (!write_new(temporary, WithMediaIds(text, ids))) {
    return "cannot write " + temporary + ": " + std::strerror(errno) + "; nothing written";
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(temporary.c_str());
    return "cannot replace " + path + ": " + why + "; nothing written";
  }
  return "";
}

}  // namespace tablebot::host
