// The result table picture: the per-member table drawn under the title image, written as
// a PNG file named after the game, uploaded to the group and then deleted.
//
// Threading: PublishResultPicture runs on the thread that lists the table (the game
// lifecycle's, inside PostResultTable, or the operator's) and only queues; the picture is
// drawn and its files written on the outbound queue's sending thread when the upload's
// turn comes. Drawing text needs the process's QGuiApplication (see platform/png_canvas.h);
// different canvases may be drawn on different threads at once. The only other code that
// touches the picture files is the leftover removal at the next betting open, which leaves
// a game's files alone while the queue holds its picture (OutboundQueue::Holds); it should
// build the path with ResultPicturePath.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/operator_log.h"
#include "base/settings.h"
#include "telegram/outbound_queue.h"

namespace tablebot::settlement {

// Width of the picture when the title image cannot be loaded (the table then starts at
// the top, H = 0).
inline constexpr int kDefaultPictureWidth = 800;

// Telegram takes a photo only within these: width + height, the longer side over the
// shorter, and the file's size.
inline constexpr int kPhotoMaxSidesSum = 10000;
inline constexpr int kPhotoMaxSideRatio = 20;
inline constexpr size_t kPhotoMaxBytes = 10u << 20;

// One row of the table: the name (or the game, or the member count), seven numbers and,
// once the game's result is known, the member's result of the game (the ninth cell; "" in
// every row draws the table with eight columns). Each cell is drawn as it is, in its own
// column: nothing in a cell can move another.
inline constexpr size_t kTableCells = 9;
using TableRow = std::array<std::string, kTableCells>;

// The columns whose header is marked as a winning side of the game (index as in TableRow).
using WinningColumns = std::array<bool, kTableCells>;

// The table picture as PNG bytes: the title image on top, then one row per entry of
// `rows` (the first is the header). A missing or unreadable title image gives a picture of
// kDefaultPictureWidth without a title and, when `log` is given, one log line. "" when the
// picture could not be made.
std::string DrawResultTable(const std::vector<TableRow>& rows, const std::string& title_path,
                            base::OperatorLog* log = nullptr, const WinningColumns& winning = {});

// The rows of a table written as text: one row per non-empty line, cells separated by
// single blanks (at most eight). For tables whose cells hold no blank (tests, benches);
// the member table itself is built as rows.
std::vector<TableRow> TableRowsFromText(const std::string& table_text);
std::string DrawResultTable(const std::string& table_text, const std::string& title_path,
                            base::OperatorLog* log = nullptr);

// The table as one or more PNG pictures that Telegram accepts as photos: a table that fits
// is the one picture of DrawResultTable; a longer one is split into pages of about equal
// size, in order, each with the title and the header row, the totals on the last. Empty
// when a picture could not be made.
std::vector<std::string> DrawResultPages(const std::vector<TableRow>& rows,
                                         const std::string& title_path,
                                         base::OperatorLog* log = nullptr,
                                         const WinningColumns& winning = {});

// The file of page `page` (from 1) when the first is `first_path`: the first page keeps
// the name, later ones are "<name>-page<k>.png".
std::string ResultPagePath(const std::string& first_path, int page);

// Draws with DrawResultPages and writes each page to its ResultPagePath. The files
// written, in the order they are to be posted; empty (and nothing left behind) when a page
// could not be written.
std::vector<std::string> SaveResultPages(const std::string& first_path,
                                         const std::vector<TableRow>& rows,
                                         const std::string& title_path,
                                         base::OperatorLog* log = nullptr,
                                         const WinningColumns& winning = {});

// Draws with DrawResultTable and writes the bytes to `file_path` (created or truncated).
// True when every byte was written and the file closed cleanly.
bool SaveResultPicture(const std::string& file_path, const std::vector<TableRow>& rows,
                       const std::string& title_path, base::OperatorLog* log = nullptr);
bool SaveResultPicture(const std::string& file_path, const std::string& table_text,
                       const std::string& title_path, base::OperatorLog* log = nullptr);

// True when the game number can name a file inside the picture directory: 1 to 64
// characters from A-Z a-z 0-9 "-" "_" ".", neither starting with "." nor holding "..".
// The feed chooses the game number, so anything else (a separator, a control character,
// a name such as "..") is refused rather than allowed to pick a path.
bool IsSafeGameFileName(std::string_view game_number);

// behaviour.picture_dir (default: the program's directory), ending in "/".
std::string PictureDirectory(const base::BehaviourSettings& behaviour);
// behaviour.title_image (default: the program's directory + "rec/title.png").
std::string TitleImagePath(const base::BehaviourSettings& behaviour);
// PictureDirectory + game number + ".png"; nullopt when the game number is not a safe
// file name.
std::optional<std::string> ResultPicturePath(const base::BehaviourSettings& behaviour,
                                             std::string_view game_number);

enum class PublishOutcome {
  kQueued,      // handed to the group's outbound queue, to be drawn when its turn comes
  kUnsafeName,  // the game number is not a safe file name; nothing queued (logged)
};

// How a table's pages are drawn: DrawResultPages, or a stand-in (a slow one, in a test).
using PageDrawer = std::function<std::vector<std::string>(
    const std::vector<TableRow>& rows, const std::string& title_path, base::OperatorLog* log,
    const WinningColumns& winning)>;

// Queues the picture (or its pages) for `game_number` to the group, in the queue's order
// at the time of this call, and returns at once: the rows and the rest are copied into
// the message, and the pages are drawn (with `draw`, DrawResultPages when empty) and saved
// on the sending thread when the message's turn comes, then uploaded each in order; the
// first page carries `caption` (none when ""). A picture that could not be drawn or
// written is logged there and nothing is posted for it; later messages go as usual. Each
// file is deleted once Telegram accepted it. The queue's retries and give-up apply; files
// left by an upload given up are removed by the next betting open.
[[nodiscard]] PublishOutcome PublishResultPicture(
    const std::string& game_number, const std::vector<TableRow>& rows,
    const base::Settings& settings, telegram::OutboundQueue& outbound, base::OperatorLog& log,
    const WinningColumns& winning = {}, const std::string& caption = "", PageDrawer draw = {});

}  // namespace tablebot::settlement
