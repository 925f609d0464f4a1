// The road picture: the counts of the shoe and its five roads in one PNG, drawn for a
// phone's screen (red banker, blue player, green tie, as in every baccarat room), and its
// posting to the group through the outbound queue.
//
//   counts band    庄 闲 和 庄对 闲对 局数
//   珠盘路          bead plate: a filled circle per game with 庄/闲/和; pair dots
//   大路            big road: rings; a green stroke (and a count above one) for ties
//   大眼仔 小路 曱甴路  rings, filled circles and strokes, red or blue
//
// A road longer than the picture is shown by its latest columns, as a room's screen
// scrolls. Drawing text needs the process's QGuiApplication (see platform/png_canvas.h).
// Pure drawing; PublishRoadPicture reads the store on the caller's thread and queues, and
// the picture is drawn on the outbound queue's sending thread. Safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/operator_log.h"
#include "base/settings.h"
#include "core/roads.h"
#include "store/catalogue.h"
#include "telegram/outbound_queue.h"

namespace tablebot::settlement {

namespace road_picture {

inline constexpr int kWidth = 960;
inline constexpr int kCountsHeight = 56;
inline constexpr int kLabelHeight = 24;
inline constexpr uint32_t kBanker = 0xFFE53935;
inline constexpr uint32_t kPlayer = 0xFF1E63D6;
inline constexpr uint32_t kTie = 0xFF2E9E44;
inline constexpr uint32_t kBackground = 0xFFFFFFFF;

// One road's grid on the picture.
struct Section {
  int top = 0;   // of its grid, below its label
  int cell = 0;  // the side of a square cell
  int Columns() const { return kWidth / cell; }
  int Bottom() const { return top + core::kRoadRows * cell; }
};

enum class Road { kBead, kBig, kBigEyeBoy, kSmall, kCockroach };
Section SectionOf(Road road);
int PictureHeight();

// The first road column shown when the road's last column is `last_column`: the latest
// columns fit, with one free column after them.
int FirstShownColumn(const Section& section, int last_column);

}  // namespace road_picture

// The picture of `roads` as PNG bytes; "" when it could not be made.
std::string DrawRoadPicture(const core::Roads& roads);

// Posts the current shoe's roads when a member asks (the button, the typed word), at most
// once per `min_interval`: a group pressing together gets one picture, and the queue's
// budgets are not spent on copies. Post runs on the caller's thread (the button answering
// thread) and may be called from any thread.
class RoadRequests {
 public:
  RoadRequests(store::Catalogue& catalogue, const base::Settings& settings,
               telegram::OutboundQueue& outbound, base::OperatorLog& log,
               std::chrono::seconds min_interval = std::chrono::seconds(15));
  // False when a picture was posted within the interval, or none could be made.
  bool Post();

 private:
  store::Catalogue& catalogue_;
  const base::Settings& settings_;
  telegram::OutboundQueue& outbound_;
  base::OperatorLog& log_;
  const std::chrono::seconds min_interval_;
  std::mutex mutex_;  // held through a post: requests take turns
  std::optional<std::chrono::steady_clock::time_point> last_;  // guarded by mutex_
};

// The roads of shoe `shoe` from the store's results; an error when they could not be read.
base::Outcome<core::Roads> ReadShoeRoads(store::Catalogue& catalogue, int64_t shoe);

// Reads the roads of `shoe` and queues their picture to the group (after any result table
// queued before); it is drawn on the sending thread when its turn comes, so the caller
// never waits for the drawing. The file is written into behaviour.picture_dir just before
// each attempt and removed after it, so an upload given up leaves nothing behind. False,
// with a log line, when the roads could not be read; a picture that could not be drawn is
// logged on the sending thread and not posted.
bool PublishRoadPicture(int64_t shoe, store::Catalogue& catalogue, const base::Settings& settings,
                        telegram::OutboundQueue& outbound, base::OperatorLog& log);

}  // namespace tablebot::settlement
