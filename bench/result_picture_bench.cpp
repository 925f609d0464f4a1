// Draws and encodes the result table picture for tables of several sizes and prints the
// time per table, the pages it takes and their PNG sizes.
//
//   QT_QPA_PLATFORM=offscreen result_picture_bench [title.png]
//
// The CPU time (of the process, which a busy machine disturbs less than the wall time) is
// the figure to compare; the target is 500 members within 100 ms. Also prints the time of
// the PNG encoding alone on one 200-member page.
#include <QGuiApplication>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/settings.h"
#include "platform/png_canvas.h"
#include "settlement/result_picture.h"

namespace {

using tablebot::settlement::TableRow;

std::string Table(int members) {
  std::string text = "1234567 庄 闲 和 庄对 闲对 幸运6 合计\r\n";
  for (int i = 0; i < members; ++i) {
    text += "会员" + std::to_string(i) + " " + std::to_string(100 * (i % 7)) + " 0 " +
            std::to_string(10 * (i % 3)) + " 0 50 20 " +
            std::to_string(100 * (i % 7) + 70 + 10 * (i % 3)) + " \r\n";
  }
  return text + "\r\n总计人数" + std::to_string(members) + "人 1 2 3 4 5 6 21";
}

struct Timing {
  double wall_ms = 0;
  double cpu_ms = 0;
};

template <typename F>
Timing Time(int runs, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  const std::clock_t cpu_start = std::clock();
  for (int i = 0; i < runs; ++i) f();
  Timing t;
  t.cpu_ms = 1000.0 * static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC / runs;
  t.wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
      runs;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const std::string title =
      argc > 1 ? argv[1] : tablebot::base::ProgramDirectory() + "../host/rec/title.png";
  for (int members : {3, 50, 200, 500, 1000}) {
    const std::vector<TableRow> rows = tablebot::settlement::TableRowsFromText(Table(members));
    tablebot::settlement::DrawResultPages(rows, title);  // warm the font cache
    std::vector<std::string> pages;
    const int runs = members >= 500 ? 3 : 10;
    const Timing t =
        Time(runs, [&] { pages = tablebot::settlement::DrawResultPages(rows, title); });
    size_t total = 0;
    std::string sizes;
    for (const std::string& page : pages) {
      total += page.size();
      sizes += (sizes.empty() ? "" : " + ") + std::to_string(page.size() / 1024) + " KB";
    }
    std::printf("%4d members: %7.1f ms per table (CPU %7.1f ms), %zu page(s), PNG %zu KB (%s)\n",
                members, t.wall_ms, t.cpu_ms, pages.size(), total / 1024, sizes.c_str());
  }

  // A 200-member picture: the encoding alone.
  tablebot::platform::PngCanvas canvas(800, 6649);
  canvas.FillRect(0, 0, 800, 6649, 0xFFFFFFFFu);
  for (int y = 0; y < 6649; y += 32) canvas.FillRect(0, y, 800, 16, 0xFFEBEBEBu);
  const tablebot::platform::TextStyle style;
  for (int y = 16; y < 6649; y += 32) {
    for (int x = 50; x < 800; x += 100) canvas.DrawTextCentred("1234", x, y, style, 0xFFFF0000u);
  }
  std::string bytes;
  const Timing t = Time(5, [&] { bytes = canvas.EncodePng(); });
  std::printf("  encoding alone: 800x6649 CPU %6.1f ms, %zu KB\n", t.cpu_ms, bytes.size() / 1024);
  return 0;
}
