// Draws and encodes the result table picture for tables of several sizes and prints the
// time per picture and the PNG size.
//
//   QT_QPA_PLATFORM=offscreen result_picture_bench [title.png]
#include <QGuiApplication>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/settings.h"
#include "settlement/result_picture.h"

namespace {

std::string Table(int members) {
  std::string text = "1234567 庄 闲 和 庄对 闲对 幸运6 合计\r\n";
  for (int i = 0; i < members; ++i) {
    text += "会员" + std::to_string(i) + " " + std::to_string(100 * (i % 7)) + " 0 " +
            std::to_string(10 * (i % 3)) + " 0 50 20 " +
            std::to_string(100 * (i % 7) + 70 + 10 * (i % 3)) + " \r\n";
  }
  return text + "\r\n总计人数" + std::to_string(members) + "人 1 2 3 4 5 6 21";
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const std::string title =
      argc > 1 ? argv[1] : tablebot::base::ProgramDirectory() + "../host/rec/title.png";
  for (int members : {3, 50, 200}) {
    const std::string text = Table(members);
    tablebot::settlement::DrawResultTable(text, title);  // warm the font cache
    constexpr int kRuns = 10;
    size_t bytes = 0;
    // Wall time, and the process's CPU time, which a busy machine disturbs less.
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    for (int i = 0; i < kRuns; ++i) {
      bytes = tablebot::settlement::DrawResultTable(text, title).size();
    }
    const double cpu_ms =
        1000.0 * static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC / kRuns;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count() /
        kRuns;
    std::printf("%3d members: %7.1f ms per picture (CPU %7.1f ms), PNG %zu bytes\n", members, ms,
                cpu_ms, bytes);
  }
  return 0;
}
