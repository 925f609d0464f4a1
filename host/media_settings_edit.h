// `tablebot --upload-media ... --write`: puts the file ids an upload got into the settings
// file's [media] table, leaving every other line (comments, order, other tables) as it was.
//
// A key already in [media] keeps its place and its trailing comment and gets the new value;
// a key not there is added at the end of the table; a file without [media] gets one at its
// end. The old file is kept as PATH.bak (same mode), and the new one replaces it by rename
// with the old one's mode and owner, so a reader sees the whole old or the whole new file.
#pragma once

#include <map>
#include <string>

namespace tablebot::host {

// The settings text with `ids` (setting name -> file id) written into its [media] table.
std::string WithMediaIds(const std::string& text, const std::map<std::string, std::string>& ids);

// Rewrites the file at `path` (see above); "" when done, otherwise why not (the file is
// then unchanged).
std::string WriteMediaIds(const std::string& path, const std::map<std::string, std::string>& ids);

}  // namespace tablebot::host
