// Results the database could not record, kept in a file until it records them.
//
// A Result that arrives while the database is away must survive the program: a restart, or
// another instance taking over the group, records it at its next start. Each is appended as
// one line and flushed to disk before the caller goes on; the file is rewritten (to a new
// file, then renamed over it) with what is still unrecorded once some are recorded.
//
// Threads: every call takes the journal's own lock; any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/catalogue.h"
#include "store/line_journal.h"

namespace tablebot::store {

using KeptResult = std::pair<std::string, ResultRecord>;  // the game and its result

class ResultJournal {
 public:
  // `path` empty: nothing is written or read (every call succeeds doing nothing).
  explicit ResultJournal(std::string path = "") : lines_(std::move(path)) {}
  void SetPath(std::string path) { lines_.SetPath(std::move(path)); }
  std::string path() const { return lines_.path(); }

  // Appends one result, on disk when it returns true; false (the caller logs) when the
  // file could not be written.
  bool Append(const std::string& game, const ResultRecord& result);
  // Every result in the file, oldest first; a line that does not read is skipped.
  std::vector<KeptResult> Read() const;
  // Leaves exactly `remaining` in the file (removes it when none remain).
  bool Replace(const std::vector<KeptResult>& remaining);

 private:
  LineJournal lines_;
};

// One result as a journal line (no newline) and back; the fields are escaped, so a game
// number holding a tab or a line break cannot break the file.
std::string JournalLine(const std::string& game, const ResultRecord& result);
std::optional<KeptResult> ParseJournalLine(const std::string& line);

}  // namespace tablebot::store
