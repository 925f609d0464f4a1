#include "settlement/result_picture.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "base/text_tools.h"
#include "platform/png_canvas.h"
#include "telegram/bot_api.h"

namespace tablebot::settlement {

namespace {

constexpr uint32_t kBackground = 0xFFFFFFFF;
constexpr uint32_t kShade = 0xFFEBEBEB;  // header band and the even rows from 2 on
constexpr uint32_t kNameHeader = 0xFFFF7D82;
constexpr uint32_t kTotalColumn = 0xFFFFFFC8;
constexpr uint32_t kTotalHeader = 0xFFFFFF64;
constexpr uint32_t kGrid = 0xFF606060;
constexpr uint32_t kWinningHeader = 0xFFFFC800;  // the header cell of a side that won
constexpr uint32_t kWinningColumn = 0xFFFFF0C0;  // that side's cells below it
constexpr uint32_t kResultHeader = 0xFFC8E6FF;
constexpr uint32_t kGainText = 0xFFE00000;  // a member's result: red for a gain,
constexpr uint32_t kLossText = 0xFF008000;  // green for a loss, as a Chinese table reads
constexpr uint32_t kColumnText[kTableCells] = {
    0xFF000000,  // name
    0xFFFF0000,  // 庄
    0xFF0088FF,  // 闲
    0xFF008000,  // 和
    0xFFFF0000,  // 庄对
    0xFF0088FF,  // 闲对
    0xFFFF8000,  // 幸运6
    0xFF000000,  // 合计
    0xFF000000,  // 输赢 (coloured by its sign, see CellColour)
};
constexpr int kHeaderHeight = 40;
constexpr int kRowHeight = 32;
constexpr int kPlainColumns = 8;  // the table before the result is known
// Room kept free on each side of a cell's text, so that it never touches the grid.
constexpr int kCellPadding = 3;
// The smallest size a text wider than its cell is drawn at; below it a text is cut.
constexpr int kSmallestPixelSize = 6;

// Drops characters with codes up to 32 from both ends. In UTF-8 every byte of a
// multi-byte character is >= 0x80, so trimming bytes trims exactly those characters.
std::string_view TrimControl(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 32) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// A cell as drawn: a control character (a line break in a name) is drawn as a blank.
std::string CellText(const std::string& cell) {
  std::string out(TrimControl(cell));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 32 || c == 0x7F) c = ' ';
  }
  return out;
}

uint32_t CellColour(size_t column, std::string_view text) {
  if (column != kTableCells - 1 || text.empty()) return kColumnText[column];
  if (text.front() == '+') return kGainText;
  if (text.front() == '-') return kLossText;
  return kColumnText[column];
}

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

std::vector<TableRow> TableRowsFromText(const std::string& table_text) {
  std::vector<TableRow> rows;
  for (std::string_view line : Split(table_text, '\n')) {
    line = TrimControl(line);
    if (line.empty()) continue;
    TableRow row;
    std::vector<std::string_view> cells = Split(line, ' ');
    for (size_t i = 0; i < row.size() && i < cells.size(); ++i) row[i] = TrimControl(cells[i]);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string DrawResultTable(const std::string& table_text, const std::string& title_path,
                            base::OperatorLog* log) {
  return DrawResultTable(TableRowsFromText(table_text), title_path, log);
}

namespace {

// The title image (or its absence) and the picture's width and table top it fixes.
struct Frame {
  std::optional<platform::LoadedImage> title;
  int width = kDefaultPictureWidth;
  int top = 0;  // H: the title's height, where the table begins
};

Frame LoadFrame(const std::string& title_path, base::OperatorLog* log) {
  Frame frame;
  frame.title = platform::LoadedImage::Load(title_path);
  if (frame.title && frame.title->Width() > 0) {
    frame.width = frame.title->Width();
    frame.top = frame.title->Height();
  } else {
    frame.title.reset();
    if (log != nullptr) {
      log->AppendLog(base::LogLevel::kWarn,
                     "result picture: title image " + title_path +
                         " could not be loaded; drawing the table without it, " +
                         std::to_string(kDefaultPictureWidth) + " pixels wide");
    }
  }
  return frame;
}

int PictureHeight(const Frame& frame, int rows) {
  return rows == 0 ? frame.top + kHeaderHeight : frame.top + kRowHeight * rows + 9;
}

// The fills that follow the game's result: the totals column (to the right edge, unless
// the result column follows it), the result column's header and the winning sides' columns.
void FillResultColumns(platform::PngCanvas& canvas, int top, int height, int columns, bool has_rows,
                       const WinningColumns& winning) {
  const int width = canvas.Width();
  const int column = width / columns;
  const int total_width = columns == kPlainColumns ? width - 7 * column : column;
  canvas.FillRect(7 * column, top, total_width, height - top, kTotalColumn);
  canvas.FillRect(7 * column, top, column, kHeaderHeight, kTotalHeader);
  if (columns > kPlainColumns) {
    canvas.FillRect(8 * column, top, width - 8 * column, kHeaderHeight, kResultHeader);
  }
  for (int i = 1; i < kPlainColumns - 1 && has_rows; ++i) {
    if (!winning[i]) continue;
    canvas.FillRect(i * column, top + kHeaderHeight, column, height - top - kHeaderHeight,
                    kWinningColumn);
    canvas.FillRect(i * column, top, column, kHeaderHeight, kWinningHeader);
  }
}

// One picture: the title, then `header` as row 0 (when `with_header`) and `body` as rows
// 1 on. "" when it could not be made.
std::string DrawPicture(const Frame& frame, const TableRow* header, std::span<const TableRow> body,
                        base::OperatorLog* log, const WinningColumns& winning) {
  const int width = frame.width;
  const int top = frame.top;
  const int n = header == nullptr ? 0 : 1 + static_cast<int>(body.size());
  auto row = [&](int r) -> const TableRow& { return r == 0 ? *header : body[r - 1]; };
  // The result column is drawn only when the game's result is known (its header is set).
  const int columns =
      header != nullptr && !header->back().empty() ? static_cast<int>(kTableCells) : kPlainColumns;
  const int column = width / columns;  // C
  const int height = PictureHeight(frame, n);
  auto row_top = [&](int r) { return r == 0 ? top : top + kHeaderHeight + kRowHeight * (r - 1); };
  auto row_bottom = [&](int r) { return r == 0 ? top + kHeaderHeight : row_top(r) + kRowHeight; };

  platform::PngCanvas canvas(width, height);
  if (!canvas.Valid()) {
    if (log != nullptr) {
      log->AppendLog(base::LogLevel::kError, "result picture: cannot create a " +
                                                 std::to_string(width) + "x" +
                                                 std::to_string(height) + " picture");
    }
    return "";
  }

  // The fills in this order: later ones paint over earlier ones (column 7 over the zebra
  // rows, the two header cells over the header band).
  canvas.FillRect(0, 0, width, height, kBackground);
  if (frame.title) canvas.DrawImage(*frame.title, 0, 0);
  canvas.FillRect(0, top, width, kHeaderHeight, kShade);
  for (int r = 1; r < n; ++r) {
    if (r % 2 == 0) canvas.FillRect(0, row_top(r), width, kRowHeight, kShade);
  }
  canvas.FillRect(0, top, column, kHeaderHeight, kNameHeader);
  FillResultColumns(canvas, top, height, columns, n > 0, winning);
  for (int k = 1; k <= columns; ++k) {
    canvas.DrawLine(k * column, top, k * column, height, kGrid);
  }

  if (n > 0) {
    const platform::TextStyle style;  // "微软雅黑" (or an installed CJK font), 20 px, bold
    const int room = column - 2 * kCellPadding;
    // A text wider than its cell (a long game number, "总计人数16人") is drawn smaller so
    // that it is seen whole; drawn last, so the canvas changes its font as seldom as can be.
    struct Smaller {
      std::string text;
      int cx;
      int cy;
      int pixel_size;
      uint32_t argb;
    };
    std::vector<Smaller> smaller;
    bool text_drawn = true;
    for (int r = 0; r < n; ++r) {
      const int text_y = row_top(r) + (r == 0 ? 20 : 16);
      for (int i = 0; i < columns; ++i) {
        std::string text = CellText(row(r)[i]);
        const uint32_t colour = CellColour(i, text);
        const double wide = canvas.TextWidth(text, style);
        if (wide > room && room > 0) {
          // Text width grows with the size, nearly in proportion; the rest is checked below.
          const int size = static_cast<int>(style.pixel_size * room / wide);
          smaller.push_back(Smaller{std::move(text), i * column + column / 2, text_y,
                                    std::max(kSmallestPixelSize, size), colour});
          continue;
        }
        text_drawn &= canvas.DrawTextCentred(text, i * column + column / 2, text_y, style, colour);
      }
      canvas.DrawLine(0, row_bottom(r), width, row_bottom(r), kGrid);
    }
    for (const Smaller& s : smaller) {
      platform::TextStyle fitted = style;
      fitted.pixel_size = s.pixel_size;
      while (fitted.pixel_size > kSmallestPixelSize && canvas.TextWidth(s.text, fitted) > room) {
        --fitted.pixel_size;
      }
      text_drawn &= canvas.DrawTextCentred(s.text, s.cx, s.cy, fitted, s.argb);
    }
    if (!text_drawn && log != nullptr) {
      log->AppendLog(base::LogLevel::kError,
                     "result picture: no font could be used (the process has no "
                     "QGuiApplication); the table is drawn without its text");
    }
  }
  return canvas.EncodePng();
}

// How many rows below the header one page may hold so that its picture keeps within
// Telegram's sides rules; 0 when not even one fits (a title too tall for any page).
int BodyRowsPerPage(const Frame& frame) {
  const int max_height =
      std::min(kPhotoMaxSidesSum - frame.width, kPhotoMaxSideRatio * frame.width);
  const int rows = (max_height - frame.top - 9) / kRowHeight - 1;  // less the header
  return std::max(0, rows);
}

}  // namespace

std::string DrawResultTable(const std::vector<TableRow>& rows, const std::string& title_path,
                            base::OperatorLog* log, const WinningColumns& winning) {
  const Frame frame = LoadFrame(title_path, log);
  if (rows.empty()) return DrawPicture(frame, nullptr, {}, log, winning);
  return DrawPicture(frame, &rows[0], std::span(rows).subspan(1), log, winning);
}

std::vector<std::string> DrawResultPages(const std::vector<TableRow>& rows,
                                         const std::string& title_path, base::OperatorLog* log,
                                         const WinningColumns& winning) {
  const Frame frame = LoadFrame(title_path, log);
  const size_t body_rows = rows.empty() ? 0 : rows.size() - 1;
  size_t per_page = static_cast<size_t>(BodyRowsPerPage(frame));
  // A table that fits, or a title that leaves no room for paging, is one picture as
  // before.
  if (per_page == 0 || body_rows <= per_page) {
    std::string one = rows.empty()
                          ? DrawPicture(frame, nullptr, {}, log, winning)
                          : DrawPicture(frame, &rows[0], std::span(rows).subspan(1), log, winning);
    if (one.empty()) return {};
    if (one.size() <= kPhotoMaxBytes || per_page == 0 || body_rows < 2) return {std::move(one)};
    per_page = body_rows / 2;
  }
  const std::span<const TableRow> body = std::span(rows).subspan(1);
  while (true) {
    // Pages of equal size (the last may be shorter), in order.
    const size_t pages = (body_rows + per_page - 1) / per_page;
    const size_t size = (body_rows + pages - 1) / pages;
    std::vector<std::string> out;
    bool too_big = false;
    for (size_t first = 0; first < body_rows; first += size) {
      std::string page = DrawPicture(
          frame, &rows[0], body.subspan(first, std::min(size, body_rows - first)), log, winning);
      if (page.empty()) return {};
      too_big |= page.size() > kPhotoMaxBytes;
      out.push_back(std::move(page));
    }
    if (!too_big || size < 2) return out;
    per_page = size / 2;  // a file over the size limit: smaller pages
  }
}

bool SaveResultPicture(const std::string& file_path, const std::string& table_text,
                       const std::string& title_path, base::OperatorLog* log) {
  return SaveResultPicture(file_path, TableRowsFromText(table_text), title_path, log);
}

namespace {

bool WriteWhole(const std::string& file_path, const std::string& bytes) {
  std::FILE* file = std::fopen(file_path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const bool closed = std::fclose(file) == 0;
  return written && closed;
}

}  // namespace

bool SaveResultPicture(const std::string& file_path, const std::vector<TableRow>& rows,
                       const std::string& title_path, base::OperatorLog* log) {
  const std::string bytes = DrawResultTable(rows, title_path, log);
  return !bytes.empty() && WriteWhole(file_path, bytes);
}

std::string ResultPagePath(const std::string& first_path, int page) {
  if (page <= 1) return first_path;
  const std::string stem = first_path.size() >= 4 && first_path.ends_with(".png")
                               ? first_path.substr(0, first_path.size() - 4)
                               : first_path;
  return stem + "-page" + std::to_string(page) + ".png";
}

namespace {

// Writes each page to its ResultPagePath; the files in order, or none (and nothing left
// behind) when one could not be written.
std::vector<std::string> WritePages(const std::string& first_path,
                                    const std::vector<std::string>& pages) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < pages.size(); ++i) {
    const std::string path = ResultPagePath(first_path, static_cast<int>(i) + 1);
    if (!WriteWhole(path, pages[i])) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      for (const std::string& written : paths) std::filesystem::remove(written, ignored);
      return {};
    }
    paths.push_back(path);
  }
  return paths;
}

}  // namespace

std::vector<std::string> SaveResultPages(const std::string& first_path,
                                         const std::vector<TableRow>& rows,
                                         const std::string& title_path, base::OperatorLog* log,
                                         const WinningColumns& winning) {
  return WritePages(first_path, DrawResultPages(rows, title_path, log, winning));
}

bool IsSafeGameFileName(std::string_view game_number) {
  return base::IsPlainGameNumber(game_number);
}

std::string PictureDirectory(const base::BehaviourSettings& behaviour) {
  return WithSlash(behaviour.picture_dir.empty() ? base::ProgramDirectory()
                                                 : behaviour.picture_dir);
}

std::string TitleImagePath(const base::BehaviourSettings& behaviour) {
  return behaviour.title_image.empty() ? WithSlash(base::ProgramDirectory()) + "rec/title.png"
                                       : behaviour.title_image;
}

std::optional<std::string> ResultPicturePath(const base::BehaviourSettings& behaviour,
                                             std::string_view game_number) {
  if (!IsSafeGameFileName(game_number)) return std::nullopt;
  return PictureDirectory(behaviour) + std::string(game_number) + ".png";
}

namespace {

// What PublishResultPicture hands the sending thread: plain values, owned by the message.
struct PendingPicture {
  std::string game;
  std::string path;
  std::string title_path;
  std::vector<TableRow> rows;
  WinningColumns winning;
  std::string caption;
  PageDrawer draw;
};

// Draws and saves the pages, and makes the upload of each; none when they could not be
// made (logged). On the outbound queue's sending thread.
std::vector<telegram::OutboundMessage> PageUploads(const PendingPicture& p,
                                                   base::OperatorLog& log) {
  const std::vector<std::string> drawn =
      p.draw ? p.draw(p.rows, p.title_path, &log, p.winning)
             : DrawResultPages(p.rows, p.title_path, &log, p.winning);
  const std::vector<std::string> pages = WritePages(p.path, drawn);
  if (pages.empty()) {
    log.AppendLog(base::LogLevel::kError,
                  "result picture: could not write " + p.path + "; no picture posted");
    std::error_code ignored;
    std::filesystem::remove(p.path, ignored);  // a partly written file is of no use
    return {};
  }
  // Each file is deleted once Telegram accepted it; files left by an upload given up are
  // removed at the next betting open.
  std::vector<telegram::OutboundMessage> uploads;
  for (size_t i = 0; i < pages.size(); ++i) {
    const std::string& page = pages[i];
    const std::string page_caption = i == 0 ? p.caption : "";
    uploads.push_back(telegram::OutboundMessage{
        .kind = telegram::OutboundKind::kPicture,
        .send = [page, page_caption](
                    telegram::BotApi& bot) { return bot.SendPhotoUpload(page, page_caption); },
        .on_sent =
            [page](const std::string&) {
              std::error_code ignored;
              std::filesystem::remove(page, ignored);
            },
        .game = p.game});
  }
  return uploads;
}

}  // namespace

PublishOutcome PublishResultPicture(const std::string& game_number,
                                    const std::vector<TableRow>& rows,
                                    const base::Settings& settings,
                                    telegram::OutboundQueue& outbound, base::OperatorLog& log,
                                    const WinningColumns& winning, const std::string& caption,
                                    PageDrawer draw) {
  const std::optional<std::string> path = ResultPicturePath(settings.behaviour, game_number);
  if (!path) {
    log.AppendLog(base::LogLevel::kWarn, "result picture: game number \"" +
                                             base::ForLogLine(game_number) +
                                             "\" is not a safe file name; no picture posted");
    return PublishOutcome::kUnsafeName;
  }
  // Drawn when its turn in the queue comes, on the sending thread: the caller (the game's
  // lifecycle) goes on at once, and the pages still go in this place of the queue's order.
  auto picture = std::make_shared<const PendingPicture>(
      PendingPicture{.game = game_number,
                     .path = *path,
                     .title_path = TitleImagePath(settings.behaviour),
                     .rows = rows,
                     .winning = winning,
                     .caption = caption,
                     .draw = std::move(draw)});
  outbound.Enqueue(telegram::OutboundMessage{
      .kind = telegram::OutboundKind::kPicture,
      .prepare = [picture](base::OperatorLog& sink) { return PageUploads(*picture, sink); },
      .game = game_number});
  return PublishOutcome::kQueued;
}

}  // namespace tablebot::settlement
