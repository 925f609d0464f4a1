// A file of records kept until the database takes them: one record a line, each a list of
// text fields, escaped, so that a tab or a line break inside a field cannot break the file.
// Each append is flushed to disk before the call returns; Replace writes a new file and
// renames it over the old one (no file at all when nothing remains). A line that does not
// read (cut by a crash) is skipped.
//
// Threads: every call takes the journal's own lock; any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tablebot::store {

using JournalRecord = std::vector<std::string>;

class LineJournal {
 public:
  // `path` empty: nothing is written or read (every call succeeds doing nothing).
  explicit LineJournal(std::string path = "") : path_(std::move(path)) {}
  void SetPath(std::string path);
  std::string path() const;

  // Appends the records, on disk when it returns true; false (the caller logs) when the
  // file could not be written.
  bool Append(const std::vector<JournalRecord>& records);
  // Every record in the file, oldest first.
  std::vector<JournalRecord> Read() const;
  // Leaves exactly `remaining` in the file.
  bool Replace(const std::vector<JournalRecord>& remaining);

 private:
  mutable std::mutex mutex_;
  std::string path_;
};

// A record as its line (no newline) and back; nullopt for a line that does not read.
std::string JournalRecordLine(const JournalRecord& fields);
std::optional<JournalRecord> ParseJournalRecord(const std::string& line);

}  // namespace tablebot::store
