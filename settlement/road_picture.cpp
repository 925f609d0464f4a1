#include "settlement/road_picture.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/png_canvas.h"
#include "settlement/result_picture.h"
#include "telegram/bot_api.h"

namespace tablebot::settlement {

namespace road_picture {

namespace {

constexpr int kBeadCell = 40;
constexpr int kBigCell = 30;
constexpr int kDerivedCell = 20;

}  // namespace

Section SectionOf(Road road) {
  // Stacked top to bottom, each under its label band.
  int top = kCountsHeight + kLabelHeight;
  const int cells[] = {kBeadCell, kBigCell, kDerivedCell, kDerivedCell, kDerivedCell};
  const int index = static_cast<int>(road);
  for (int i = 0; i < index; ++i) top += core::kRoadRows * cells[i] + kLabelHeight;
  return Section{.top = top, .cell = cells[index]};
}

int PictureHeight() { return SectionOf(Road::kCockroach).Bottom(); }

int FirstShownColumn(const Section& section, int last_column) {
  return std::max(0, last_column + 2 - section.Columns());
}

}  // namespace road_picture

namespace {

using road_picture::Road;
using road_picture::Section;
using road_picture::SectionOf;

constexpr uint32_t kGrid = 0xFFD6D6D6;
constexpr uint32_t kLabelBand = 0xFFF2F2F2;
constexpr uint32_t kText = 0xFF000000;
constexpr uint32_t kWhite = 0xFFFFFFFF;

uint32_t ColourOf(core::Winner winner) {
  switch (winner) {
    case core::Winner::kBanker:
      return road_picture::kBanker;
    case core::Winner::kPlayer:
      return road_picture::kPlayer;
    case core::Winner::kTie:
      break;
  }
  return road_picture::kTie;
}

uint32_t ColourOf(core::RoadColour colour) {
  return colour == core::RoadColour::kRed ? road_picture::kBanker : road_picture::kPlayer;
}

// A road's grid under its label, and where its cells are drawn.
class SectionPainter {
 public:
  SectionPainter(platform::PngCanvas& canvas, Road road, int last_column)
      : canvas_(canvas),
        section_(SectionOf(road)),
        first_(road_picture::FirstShownColumn(section_, last_column)) {}

  void DrawFrame(const char* label) {
    const int w = road_picture::kWidth;
    canvas_.FillRect(0, section_.top - road_picture::kLabelHeight, w, road_picture::kLabelHeight,
                     kLabelBand);
    canvas_.DrawTextCentred(label, 48, section_.top - road_picture::kLabelHeight / 2,
                            platform::TextStyle{.pixel_size = 16}, kText);
    for (int c = 0; c <= section_.Columns(); ++c) {
      canvas_.DrawLine(c * section_.cell, section_.top, c * section_.cell, section_.Bottom(),
                       kGrid);
    }
    for (int r = 0; r <= core::kRoadRows; ++r) {
      canvas_.DrawLine(0, section_.top + r * section_.cell, w - 1, section_.top + r * section_.cell,
                       kGrid);
    }
  }

  // False for a cell scrolled off the left.
  bool Centre(core::GridCell cell, double& cx, double& cy) const {
    const int shown = cell.column - first_;
    if (shown < 0 || shown >= section_.Columns()) return false;
    cx = shown * section_.cell + section_.cell / 2.0;
    cy = section_.top + cell.row * section_.cell + section_.cell / 2.0;
    return true;
  }
  double Cell() const { return section_.cell; }

  // The pair dots of a cell: banker pair top left, player pair bottom right.
  void DrawPairs(double cx, double cy, bool banker_pair, bool player_pair) {
    const double off = Cell() * 0.3;
    const double r = std::max(3.0, Cell() * 0.12);
    if (banker_pair) {
      canvas_.DrawCircle(cx - off, cy - off, r + 1.5, 0, kWhite);
      canvas_.DrawCircle(cx - off, cy - off, r, 0, road_picture::kBanker);
    }
    if (player_pair) {
      canvas_.DrawCircle(cx + off, cy + off, r + 1.5, 0, kWhite);
      canvas_.DrawCircle(cx + off, cy + off, r, 0, road_picture::kPlayer);
    }
  }

  platform::PngCanvas& canvas() { return canvas_; }

 private:
  platform::PngCanvas& canvas_;
  Section section_;
  int first_;
};

void DrawCounts(platform::PngCanvas& canvas, const core::ShoeCounts& c) {
  struct Count {
    const char* name;
    int value;
    uint32_t colour;
  };
  const Count counts[] = {{"庄", c.banker, road_picture::kBanker},
                          {"闲", c.player, road_picture::kPlayer},
                          {"和", c.tie, road_picture::kTie},
                          {"庄对", c.banker_pair, road_picture::kBanker},
                          {"闲对", c.player_pair, road_picture::kPlayer},
                          {"局数", c.games, kText}};
  const int width = road_picture::kWidth / 6;
  for (int i = 0; i < 6; ++i) {
    const std::string text = std::string(counts[i].name) + " " + std::to_string(counts[i].value);
    canvas.DrawTextCentred(text, i * width + width / 2, road_picture::kCountsHeight / 2,
                           platform::TextStyle{.pixel_size = 24}, counts[i].colour);
  }
}

void DrawBead(platform::PngCanvas& canvas, const std::vector<core::GameOutcome>& bead) {
  const int games = static_cast<int>(bead.size());
  SectionPainter p(canvas, Road::kBead, games == 0 ? 0 : (games - 1) / core::kRoadRows);
  p.DrawFrame("珠盘路");
  const platform::TextStyle style{.pixel_size = 20};
  for (int k = 0; k < games; ++k) {
    double cx = 0, cy = 0;
    if (!p.Centre({k / core::kRoadRows, k % core::kRoadRows}, cx, cy)) continue;
    const core::GameOutcome& g = bead[k];
    canvas.DrawCircle(cx, cy, p.Cell() * 0.42, 0, ColourOf(g.winner));
    const char* name = g.winner == core::Winner::kBanker   ? "庄"
                       : g.winner == core::Winner::kPlayer ? "闲"
                                                           : "和";
    canvas.DrawTextCentred(name, static_cast<int>(cx), static_cast<int>(cy), style, kWhite);
    p.DrawPairs(cx, cy, g.banker_pair, g.player_pair);
  }
}

int LastColumn(const std::vector<core::BigRoadColumn>& big) {
  int last = 0;
  for (const core::BigRoadColumn& c : big) {
    for (const core::BigRoadEntry& e : c.entries) last = std::max(last, e.cell.column);
  }
  return last;
}

void DrawTies(SectionPainter& p, double cx, double cy, int ties) {
  if (ties <= 0) return;
  const double half = p.Cell() * 0.36;
  p.canvas().DrawStroke(cx - half, cy + half, cx + half, cy - half, 3.5, road_picture::kTie);
  if (ties > 1) {
    p.canvas().DrawTextCentred(std::to_string(ties), static_cast<int>(cx), static_cast<int>(cy),
                               platform::TextStyle{.pixel_size = 14}, road_picture::kTie);
  }
}

void DrawBig(platform::PngCanvas& canvas, const core::Roads& roads) {
  SectionPainter p(canvas, Road::kBig, LastColumn(roads.big));
  p.DrawFrame("大路");
  double cx = 0, cy = 0;
  if (roads.big.empty()) {
    // Ties alone: their stroke in the first cell.
    if (p.Centre({0, 0}, cx, cy)) DrawTies(p, cx, cy, roads.leading_ties);
    return;
  }
  bool first = true;
  for (const core::BigRoadColumn& column : roads.big) {
    for (const core::BigRoadEntry& e : column.entries) {
      const int ties = e.ties_after + (first ? roads.leading_ties : 0);
      first = false;
      if (!p.Centre(e.cell, cx, cy)) continue;
      canvas.DrawCircle(cx, cy, p.Cell() * 0.36, 3, ColourOf(e.side));
      DrawTies(p, cx, cy, ties);
      p.DrawPairs(cx, cy, e.banker_pair, e.player_pair);
    }
  }
}

void DrawDerived(platform::PngCanvas& canvas, Road road, const char* label,
                 const std::vector<core::DerivedMark>& marks) {
  int last = 0;
  for (const core::DerivedMark& m : marks) last = std::max(last, m.cell.column);
  SectionPainter p(canvas, road, last);
  p.DrawFrame(label);
  for (const core::DerivedMark& m : marks) {
    double cx = 0, cy = 0;
    if (!p.Centre(m.cell, cx, cy)) continue;
    const uint32_t colour = ColourOf(m.colour);
    const double r = p.Cell() * 0.35;
    switch (road) {
      case Road::kBigEyeBoy:
        canvas.DrawCircle(cx, cy, r, 2.5, colour);
        break;
      case Road::kSmall:
        canvas.DrawCircle(cx, cy, r, 0, colour);
        break;
      default:
        canvas.DrawStroke(cx - r, cy + r, cx + r, cy - r, 3, colour);
        break;
    }
  }
}

}  // namespace

std::string DrawRoadPicture(const core::Roads& roads) {
  platform::PngCanvas canvas(road_picture::kWidth, road_picture::PictureHeight());
  if (!canvas.Valid()) return "";
  canvas.FillRect(0, 0, canvas.Width(), canvas.Height(), road_picture::kBackground);
  DrawCounts(canvas, roads.counts);
  DrawBead(canvas, roads.bead);
  DrawBig(canvas, roads);
  DrawDerived(canvas, Road::kBigEyeBoy, "大眼仔", roads.big_eye_boy);
  DrawDerived(canvas, Road::kSmall, "小路", roads.small_road);
  DrawDerived(canvas, Road::kCockroach, "曱甴路", roads.cockroach);
  return canvas.EncodePng();
}

base::Outcome<core::Roads> ReadShoeRoads(store::Catalogue& catalogue, int64_t shoe) {
  auto results = catalogue.ShoeResults(shoe);
  if (!results) return results.error();
  std::vector<core::GameOutcome> games;
  for (const std::string& codes : *results) {
    // A result the roads cannot place (no single winner) was refused before it was paid.
    if (const std::optional<core::GameOutcome> game = core::OutcomeOfCodes(codes)) {
      games.push_back(*game);
    }
  }
  return core::ComputeRoads(games);
}

namespace {

bool WriteWhole(const std::string& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

}  // namespace

bool PublishRoadPicture(int64_t shoe, store::Catalogue& catalogue, const base::Settings& settings,
                        telegram::OutboundQueue& outbound, base::OperatorLog& log) {
  const base::Outcome<core::Roads> roads = ReadShoeRoads(catalogue, shoe);
  if (!roads) {
    log.AppendLog(base::LogLevel::kError, "road picture: the results of shoe " +
                                              std::to_string(shoe) +
                                              " could not be read: " + roads.error().reason);
    return false;
  }
  // A name of its own for each picture queued: two may wait in the queue at once.
  static std::atomic<uint64_t> sequence{0};
  const std::string path = PictureDirectory(settings.behaviour) + "roads-" + std::to_string(shoe) +
                           "-" + std::to_string(++sequence) + ".png";
  outbound.Enqueue(telegram::OutboundMessage{
      .kind = telegram::OutboundKind::kPicture,
      // On the sending thread: the roads are a value owned by the message.
      .prepare =
          [path, drawn = std::make_shared<const core::Roads>(*roads)](base::OperatorLog& sink) {
            std::vector<telegram::OutboundMessage> upload;
            std::string png = DrawRoadPicture(*drawn);
            if (png.empty()) {
              sink.AppendLog(base::LogLevel::kError,
                             "road picture: could not be drawn; none posted");
              return upload;
            }
            upload.push_back(
                telegram::OutboundMessage{.kind = telegram::OutboundKind::kPicture,
                                          .send =
                                              [path, png = std::move(png)](telegram::BotApi& bot) {
                                                if (!WriteWhole(path, png)) return std::string();
                                                std::string answer = bot.SendPhotoUpload(path, "");
                                                std::error_code ignored;
                                                std::filesystem::remove(path, ignored);
                                                return answer;
                                              },
                                          .game = ""});
            return upload;
          },
      .game = ""});
  return true;
}

RoadRequests::RoadRequests(store::Catalogue& catalogue, const base::Settings& settings,
                           telegram::OutboundQueue& outbound, base::OperatorLog& log,
                           std::chrono::seconds min_interval)
    : catalogue_(catalogue),
      settings_(settings),
      outbound_(outbound),
      log_(log),
      min_interval_(min_interval) {}

bool RoadRequests::Post() {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (last_ && now - *last_ < min_interval_) return false;
  const base::Outcome<int64_t> shoe = catalogue_.CurrentShoe();
  if (!shoe) {
    log_.AppendLog(base::LogLevel::kError,
                   "road picture: the current shoe could not be read: " + shoe.error().reason);
    return false;
  }
  if (!PublishRoadPicture(*shoe, catalogue_, settings_, outbound_, log_)) return false;
  last_ = now;
  return true;
}

}  // namespace tablebot::settlement
