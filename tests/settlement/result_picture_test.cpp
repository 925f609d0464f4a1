#include "settlement/result_picture.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "platform/png_canvas.h"
#include "tests/support/test_env.h"

namespace tablebot::settlement {
namespace {

constexpr uint32_t kTitleColour = 0xFF123456;
constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr uint32_t kShade = 0xFFEBEBEB;
constexpr uint32_t kGrid = 0xFF606060;
constexpr uint32_t kTotalColumn = 0xFFFFFFC8;

// Three members: header, three member lines, an empty line, totals (N = 5).
const char* kThreeMembers =
    "12345 庄 闲 和 庄对 闲对 幸运6 合计\r\n"
    "张三 100 0 0 0 0 0 100 \r\n"
    "李四 0 200 0 0 0 0 200 \r\n"
    "王五 0 0 50 0 0 30 80 \r\n"
    "\r\n"
    "总计人数3人 100 200 50 0 0 30 380";

std::string WriteTitle(const std::string& dir, int width, int height) {
  platform::PngCanvas canvas(width, height);
  canvas.FillRect(0, 0, width, height, kTitleColour);
  const std::string path = dir + "/title.png";
  std::ofstream(path, std::ios::binary) << canvas.EncodePng();
  return path;
}

QImage Decode(const std::string& png) {
  return QImage::fromData(QByteArray(png.data(), static_cast<qsizetype>(png.size())), "PNG");
}

uint32_t At(const QImage& image, int x, int y) { return static_cast<uint32_t>(image.pixel(x, y)); }

// True when some pixel of the box has exactly `argb`: the fully covered pixels of a
// glyph carry the text colour unblended.
bool BoxHasColour(const QImage& image, int x0, int y0, int x1, int y1, uint32_t argb) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      if (At(image, x, y) == argb) return true;
  return false;
}

class ResultPictureTest : public ::testing::Test {
 protected:
  std::string dir_ = testing::MakeTempDir("picture");
};

TEST_F(ResultPictureTest, ThreeMembersUnderAnEightHundredByTwoHundredTitle) {
  const QImage image = Decode(DrawResultTable(kThreeMembers, WriteTitle(dir_, 800, 200)));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.width(), 800);
  EXPECT_EQ(image.height(), 369);

  EXPECT_EQ(At(image, 10, 10), kTitleColour);
  EXPECT_EQ(At(image, 10, 199), kTitleColour);
  // Header row: y 200..239; its cells' corners are clear of the text.
  EXPECT_EQ(At(image, 5, 202), 0xFFFF7D82u);
  EXPECT_EQ(At(image, 150, 202), kShade);
  EXPECT_EQ(At(image, 705, 202), 0xFFFFFF64u);
  // Row bottoms: grid lines at 240, 272, 304, 336 and 368; nothing above the first.
  for (int y : {240, 272, 304, 336, 368}) EXPECT_EQ(At(image, 150, y), kGrid) << "y=" << y;
  EXPECT_NE(At(image, 150, 239), kGrid);
  // Vertical grid lines every 100 pixels from the table's top.
  for (int x = 100; x < 800; x += 100) {
    EXPECT_EQ(At(image, x, 200), kGrid) << "x=" << x;
    EXPECT_EQ(At(image, x, 366), kGrid) << "x=" << x;
  }
  EXPECT_NE(At(image, 100, 199), kGrid);
  // Zebra: rows 2 and 4 shaded, 1 and 3 white; column 7 painted over all of them.
  EXPECT_EQ(At(image, 150, 244), kWhite);
  EXPECT_EQ(At(image, 150, 276), kShade);
  EXPECT_EQ(At(image, 150, 308), kWhite);
  EXPECT_EQ(At(image, 150, 340), kShade);
  for (int y : {244, 276, 308, 340}) EXPECT_EQ(At(image, 705, y), kTotalColumn) << "y=" << y;
}

// With the result known: nine columns of 88 pixels, the winning sides' header cells and
// columns marked, and each member's result red for a gain and green for a loss.
TEST_F(ResultPictureTest, ResultColumnAndWinningSidesAreMarked) {
  const std::vector<TableRow> rows = TableRowsFromText(
      "G1 庄 闲 和 庄对 闲对 幸运6 合计 输赢\n"
      "张三 0 100 0 100 0 0 200 +100\n"
      "李四 200 0 0 0 0 0 200 -200\n"
      "总计人数2人 200 100 0 100 0 0 400 -100");
  WinningColumns winning{};
  winning[2] = true;  // 闲
  winning[4] = true;  // 庄对
  const QImage image = Decode(DrawResultTable(rows, WriteTitle(dir_, 800, 200), nullptr, winning));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.height(), 200 + 32 * 4 + 9);
  constexpr int kColumn = 88;
  for (int k = 1; k <= 8; ++k) EXPECT_EQ(At(image, k * kColumn, 202), kGrid) << "k=" << k;
  EXPECT_EQ(At(image, 1 * kColumn + 3, 202), kShade);  // 庄 lost
  for (int i : {2, 4}) {
    EXPECT_EQ(At(image, i * kColumn + 3, 202), 0xFFFFC800u) << "col " << i;
    EXPECT_EQ(At(image, i * kColumn + 3, 244), 0xFFFFF0C0u) << "col " << i;
    EXPECT_EQ(At(image, i * kColumn + 3, 276), 0xFFFFF0C0u) << "col " << i;
  }
  EXPECT_EQ(At(image, 3 * kColumn + 3, 244), kWhite);
  EXPECT_EQ(At(image, 7 * kColumn + 3, 244), kTotalColumn);
  EXPECT_EQ(At(image, 8 * kColumn + 3, 202), 0xFFC8E6FFu);
  EXPECT_EQ(At(image, 8 * kColumn + 3, 244), kWhite);  // the totals' fill stops at its column
  EXPECT_TRUE(BoxHasColour(image, 8 * kColumn + 1, 241, 800, 272, 0xFFE00000));
  EXPECT_FALSE(BoxHasColour(image, 8 * kColumn + 1, 241, 800, 272, 0xFF008000));
  EXPECT_TRUE(BoxHasColour(image, 8 * kColumn + 1, 273, 800, 304, 0xFF008000));
}

TEST_F(ResultPictureTest, CellTextIsCentredInItsColumnColour) {
  const QImage image = Decode(DrawResultTable(kThreeMembers, WriteTitle(dir_, 800, 200)));
  ASSERT_FALSE(image.isNull());
  // Columns 0..7 of row 1 (y 240..272) and the totals' first cell (row 4, black).
  const uint32_t colours[8] = {0xFF000000, 0xFFFF0000, 0xFF0088FF, 0xFF008000,
                               0xFFFF0000, 0xFF0088FF, 0xFFFF8000, 0xFF000000};
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(BoxHasColour(image, i * 100 + 1, 241, i * 100 + 100, 272, colours[i]))
        << "col " << i;
  }
  EXPECT_TRUE(BoxHasColour(image, 1, 337, 100, 368, 0xFF000000));  // 总计人数3人

  // The ink of "100" in row 1, column 1 is centred on (150, 256).
  int left = 1000, right = -1, top = 1000, bottom = -1;
  for (int y = 241; y < 272; ++y) {
    for (int x = 101; x < 200; ++x) {
      if (At(image, x, y) == kWhite) continue;
      left = std::min(left, x), right = std::max(right, x);
      top = std::min(top, y), bottom = std::max(bottom, y);
    }
  }
  ASSERT_GE(right, left);
  EXPECT_NEAR((left + right) / 2.0, 150, 2.5);
  EXPECT_NEAR((top + bottom) / 2.0, 256, 3.5);
}

TEST_F(ResultPictureTest, TitleWidthNotAMultipleOfEightKeepsWholeColumns) {
  const QImage image = Decode(DrawResultTable(kThreeMembers, WriteTitle(dir_, 805, 200)));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.width(), 805);
  EXPECT_EQ(image.height(), 369);
  EXPECT_EQ(At(image, 700, 250), kGrid);
  EXPECT_EQ(At(image, 800, 250), kGrid);  // the eighth line, inside this picture
  EXPECT_NE(At(image, 804, 250), kGrid);
  EXPECT_EQ(At(image, 803, 276), kTotalColumn);  // column 7 runs to the right edge
}

TEST_F(ResultPictureTest, TitleInOtherPixelFormatsKeepsItsColours) {
  // Each source is made in its own format (no convertToFormat: for a large image Qt runs
  // that on its thread pool, which ThreadSanitizer cannot follow).
  const std::string path = dir_ + "/formats.png";
  for (QImage::Format format : {QImage::Format_ARGB32, QImage::Format_RGB32,
                                QImage::Format_Indexed8, QImage::Format_RGB888}) {
    QImage source(800, 200, format);
    if (format == QImage::Format_Indexed8) {
      source.setColorTable({kTitleColour, qRgba(255, 0, 0, 128)});
      source.fill(0);
      source.setPixel(0, 0, 1);
    } else {
      source.fill(QColor::fromRgba(kTitleColour));
      source.setPixel(0, 0, qRgba(255, 0, 0, 128));  // half-transparent red where kept
    }
    ASSERT_TRUE(source.save(QString::fromStdString(path), "PNG"));
    const QImage image = Decode(DrawResultTable(kThreeMembers, path));
    ASSERT_EQ(image.size(), QSize(800, 369)) << format;
    EXPECT_EQ(At(image, 10, 10), kTitleColour) << format;
    if (format == QImage::Format_ARGB32 || format == QImage::Format_Indexed8) {
      const QColor blended = image.pixelColor(0, 0);  // over the white background
      EXPECT_EQ(blended.red(), 255) << format;
      EXPECT_NEAR(blended.green(), 127, 1) << format;
    }
  }
}

TEST_F(ResultPictureTest, MissingTitleDrawsAtDefaultWidthAndSaysSo) {
  std::ofstream(dir_ + "/garbage.png") << "not a picture";
  std::ofstream(dir_ + "/empty.png").flush();
  for (const std::string title : {"/absent.png", "/garbage.png", "/empty.png"}) {
    base::OperatorLog log;
    const QImage image = Decode(DrawResultTable(kThreeMembers, dir_ + title, &log));
    ASSERT_FALSE(image.isNull()) << title;
    EXPECT_EQ(image.width(), kDefaultPictureWidth);
    EXPECT_EQ(image.height(), 32 * 5 + 9);
    EXPECT_EQ(At(image, 5, 2), 0xFFFF7D82u);  // the header starts at the top
    EXPECT_EQ(At(image, 150, 40), kGrid);
    ASSERT_EQ(log.Lines().size(), 1u) << title;
    EXPECT_NE(log.Lines()[0].find("could not be loaded"), std::string::npos);
  }
}

TEST_F(ResultPictureTest, EmptyTableIsTheHeaderBandOnly) {
  const QImage image = Decode(DrawResultTable(" \r\n\r\n", WriteTitle(dir_, 800, 200)));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.height(), 240);
  EXPECT_EQ(At(image, 150, 220), kShade);  // no text, no row line
}

TEST_F(ResultPictureTest, SaveWritesTheDrawnBytes) {
  const std::string title = WriteTitle(dir_, 800, 200);
  const std::string path = dir_ + "/12345.png";
  ASSERT_TRUE(SaveResultPicture(path, kThreeMembers, title));
  std::ifstream in(path, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, DrawResultTable(kThreeMembers, title));
  EXPECT_EQ(Decode(written).size(), QSize(800, 369));

  EXPECT_FALSE(SaveResultPicture(dir_ + "/no/such/dir/1.png", kThreeMembers, title));
}

TEST_F(ResultPictureTest, DrawsTheSamePictureOnOtherThreads) {
  // Production draws on the feed's event thread, not the thread of the application object.
  const std::string title = WriteTitle(dir_, 800, 200);
  const std::string expected = DrawResultTable(kThreeMembers, title);
  std::string drawn[2];
  std::thread a([&] { drawn[0] = DrawResultTable(kThreeMembers, title); });
  std::thread b([&] { drawn[1] = DrawResultTable(kThreeMembers, title); });
  a.join();
  b.join();
  EXPECT_EQ(drawn[0], expected);
  EXPECT_EQ(drawn[1], expected);
}

std::vector<TableRow> ManyMembers(int members) {
  std::vector<TableRow> rows{{"G1", "庄", "闲", "和", "庄对", "闲对", "幸运6", "合计"}};
  for (int i = 0; i < members; ++i) {
    rows.push_back({"m" + std::to_string(i), "100", "0", "0", "0", "0", "0", "100"});
  }
  rows.push_back({"总计人数" + std::to_string(members) + "人", "1", "0", "0", "0", "0", "0", "1"});
  return rows;
}

TEST_F(ResultPictureTest, TableThatFitsIsOnePictureAsBefore) {
  const std::string title = WriteTitle(dir_, 800, 200);
  const std::vector<TableRow> rows = TableRowsFromText(kThreeMembers);
  const std::vector<std::string> pages = DrawResultPages(rows, title);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0], DrawResultTable(rows, title));
}

TEST_F(ResultPictureTest, LongTableIsSplitIntoPagesTelegramAccepts) {
  // 800 wide: a page may be 9,200 high, (9200 - 200 - 9) / 32 - 1 = 279 rows below the
  // header; 600 members and the totals (601 rows) take three pages of 201, 201 and 199.
  const std::string title = WriteTitle(dir_, 800, 200);
  const std::vector<std::string> pages = DrawResultPages(ManyMembers(600), title);
  ASSERT_EQ(pages.size(), 3u);
  int body_rows = 0;
  for (size_t p = 0; p < pages.size(); ++p) {
    const QImage image = Decode(pages[p]);
    ASSERT_FALSE(image.isNull()) << "page " << p;
    EXPECT_LE(image.width() + image.height(), kPhotoMaxSidesSum) << "page " << p;
    EXPECT_LE(image.height(), kPhotoMaxSideRatio * image.width()) << "page " << p;
    EXPECT_LE(pages[p].size(), kPhotoMaxBytes) << "page " << p;
    // Every page has the title and the header.
    EXPECT_EQ(At(image, 10, 10), kTitleColour) << "page " << p;
    EXPECT_EQ(At(image, 5, 202), 0xFFFF7D82u) << "page " << p;
    body_rows += (image.height() - 200 - 9) / 32 - 1;
  }
  EXPECT_EQ(Decode(pages[0]).height(), 200 + 32 * 202 + 9);
  EXPECT_EQ(body_rows, 601) << "every row on exactly one page";
  // The totals (black text in column 0) close the last page.
  const QImage last = Decode(pages.back());
  EXPECT_TRUE(BoxHasColour(last, 1, last.height() - 41, 100, last.height() - 9, 0xFF000000));
}

TEST_F(ResultPictureTest, PagesAreSavedInOrderAndNamedAfterTheFirst) {
  EXPECT_EQ(ResultPagePath("/p/G7.png", 1), "/p/G7.png");
  EXPECT_EQ(ResultPagePath("/p/G7.png", 3), "/p/G7-page3.png");
  const std::string title = WriteTitle(dir_, 800, 200);
  const std::vector<TableRow> rows = ManyMembers(300);
  const std::vector<std::string> paths = SaveResultPages(dir_ + "/G7.png", rows, title);
  ASSERT_EQ(paths, (std::vector<std::string>{dir_ + "/G7.png", dir_ + "/G7-page2.png"}));
  const std::vector<std::string> pages = DrawResultPages(rows, title);
  for (size_t p = 0; p < paths.size(); ++p) {
    std::ifstream in(paths[p], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), pages[p]) << paths[p];
  }
  EXPECT_TRUE(SaveResultPages(dir_ + "/no/such/dir/G8.png", rows, title).empty());
}

// The pixels of the decoded PNG that differ from the canvas's own (PixelAt draws the
// surface whole; EncodePng draws an opaque one in bands). Premultiplied storage loses a
// little precision under half transparency: one step is allowed there.
int PixelsOffCanvas(const platform::PngCanvas& canvas, const QImage& image) {
  int off = 0;
  for (int y = 0; y < canvas.Height(); ++y) {
    for (int x = 0; x < canvas.Width(); ++x) {
      const uint32_t want = qUnpremultiply(canvas.PixelAt(x, y));
      const uint32_t got = At(image, x, y);
      const bool near = std::abs(qRed(got) - qRed(want)) <= 1 &&
                        std::abs(qGreen(got) - qGreen(want)) <= 1 &&
                        std::abs(qBlue(got) - qBlue(want)) <= 1 && qAlpha(got) == qAlpha(want);
      const bool exact = got == want;
      if (qAlpha(want) == 255 ? !exact : !near) ++off;
    }
  }
  return off;
}

TEST(PngCanvasEncoding, DecodesToTheDrawnPixelsOpaqueOrNot) {
  // Opaque pictures are written as RGB, others as RGBA with straight alpha.
  for (const uint32_t background : {0xFF336699u, 0x80336699u}) {
    platform::PngCanvas canvas(37, 11);
    canvas.FillRect(0, 0, 37, 11, background);
    canvas.FillRect(3, 2, 5, 4, 0xFFFF0000u);
    canvas.DrawLine(0, 10, 36, 10, 0xFF00FF00u);
    const QImage image = Decode(canvas.EncodePng());
    ASSERT_EQ(image.size(), QSize(37, 11));
    EXPECT_EQ(image.hasAlphaChannel(), background >> 24 != 0xFF);
    EXPECT_EQ(PixelsOffCanvas(canvas, image), 0) << std::hex << background;
  }
}

TEST(PngCanvasEncoding, LargePicturesDecodeToTheDrawnPixels) {
  // A noisy image: rows of literals (Paeth-filtered), more symbols than one deflate block.
  const std::string dir = testing::MakeTempDir("canvas");
  QImage noise(300, 300, QImage::Format_ARGB32);
  uint32_t seed = 12345;
  for (int y = 0; y < noise.height(); ++y) {
    for (int x = 0; x < noise.width(); ++x) {
      seed = seed * 1103515245u + 12345u;
      // Opaque in the upper half, any alpha below.
      noise.setPixel(x, y, y < 150 ? (seed >> 8) | 0xFF000000u : seed);
    }
  }
  ASSERT_TRUE(noise.save(QString::fromStdString(dir + "/noise.png"), "PNG"));
  const std::optional<platform::LoadedImage> image =
      platform::LoadedImage::Load(dir + "/noise.png");
  ASSERT_TRUE(image.has_value());

  struct Case {
    const char* what;
    int width, height;
    uint32_t background;
    bool slanted_lines;
  } cases[] = {
      // Drawn in many bands: text, lines and the image cross their edges.
      {"tall opaque", 400, 4000, 0xFFFFFFFFu, false},
      // A row longer than deflate's window: nothing is copied from the row above.
      {"wider than the window", 11000, 40, 0xFFEBEBEBu, false},
      // Drawn whole: slanted lines, or not opaque (written as RGBA).
      {"tall opaque, slanted lines", 400, 1500, 0xFFFFFFFFu, true},
      {"tall translucent", 300, 1500, 0x40102030u, true},
  };
  const platform::TextStyle style;
  for (const Case& c : cases) {
    platform::PngCanvas canvas(c.width, c.height);
    canvas.FillRect(0, 0, c.width, c.height, c.background);
    for (int y = 0; y < c.height; y += 64) canvas.FillRect(0, y, c.width, 32, 0xFFEBEBEBu);
    canvas.FillRect(c.width - 50, 0, 50, c.height, 0xFFFFFFC8u);
    canvas.DrawImage(*image, 7, c.height / 3);
    for (int y = 5; y < c.height; y += 23) {
      canvas.DrawTextCentred("会员" + std::to_string(y) + " 😀", 90, y, style,
                             y % 2 ? 0xFF0088FFu : 0xFFFF8000u);
      canvas.DrawLine(0, y, c.width - 1, y, 0xFF606060u);
    }
    if (c.slanted_lines) {
      canvas.DrawLine(0, 0, c.width - 1, c.height - 1, 0xFF008000u);
      canvas.DrawLine(c.width / 2, c.height - 1, c.width - 1, 0, 0xFFFF0000u);
    }

    const QImage decoded = Decode(canvas.EncodePng());
    ASSERT_EQ(decoded.size(), QSize(c.width, c.height)) << c.what;
    EXPECT_EQ(decoded.hasAlphaChannel(), c.background >> 24 != 0xFF) << c.what;
    EXPECT_EQ(PixelsOffCanvas(canvas, decoded), 0) << c.what;
  }
}

TEST(GameFileName, OnlyPlainNamesInsideTheDirectory) {
  for (const char* good : {"12345", "GB0123-45", "a_b.c", "9"})
    EXPECT_TRUE(IsSafeGameFileName(good)) << good;
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", ".hidden", "a..b", "a b", "a\nb",
                          "局1", "/etc/passwd"}) {
    EXPECT_FALSE(IsSafeGameFileName(bad)) << bad;
  }
  EXPECT_FALSE(IsSafeGameFileName(std::string(65, '1')));

  base::BehaviourSettings behaviour;
  behaviour.picture_dir = "/srv/pictures";
  EXPECT_EQ(ResultPicturePath(behaviour, "777").value_or(""), "/srv/pictures/777.png");
  EXPECT_FALSE(ResultPicturePath(behaviour, "../777").has_value());
}

}  // namespace
}  // namespace tablebot::settlement

namespace tablebot::settlement {
namespace {

// The columns of the text drawn in the first cell of the band y0..y1: everything that is
// not the cell's fill. {-1, -1} when there is none.
std::pair<int, int> InkColumns(const QImage& image, int y0, int y1, uint32_t fill) {
  int left = -1;
  int right = -1;
  for (int x = 0; x < 100; ++x) {
    for (int y = y0; y < y1; ++y) {
      if (At(image, x, y) == fill) continue;
      if (left < 0) left = x;
      right = x;
      break;
    }
  }
  return {left, right};
}

// A text wider than its cell is drawn smaller, whole: an 11-digit game number in the first
// header cell and a member count in the footer's first cell keep their first characters.
TEST_F(ResultPictureTest, TextsWiderThanTheirCellAreDrawnWhole) {
  const char* table =
      "97214078000 庄 闲 和 庄对 闲对 幸运6 合计\r\n"
      "张三 100 0 0 0 0 0 100 \r\n"
      "总计人数16人 100 0 0 0 0 0 100";
  const QImage image = Decode(DrawResultTable(table, WriteTitle(dir_, 800, 200)));
  ASSERT_FALSE(image.isNull());
  // The grid line at x 100 closes the first cell; the text keeps clear of both edges.
  const auto [header_left, header_right] = InkColumns(image, 201, 239, 0xFFFF7D82);
  EXPECT_GT(header_left, 0);
  EXPECT_LT(header_right, 99);
  EXPECT_TRUE(BoxHasColour(image, 1, 201, 99, 239, 0xFF000000));
  // Row 2 (y 272..304) is shaded.
  const auto [footer_left, footer_right] = InkColumns(image, 273, 303, kShade);
  EXPECT_GT(footer_left, 0);
  EXPECT_LT(footer_right, 99);
  EXPECT_TRUE(BoxHasColour(image, 1, 273, 99, 303, 0xFF000000));
  // A text that fits keeps the common size: "100" in row 1, column 1, as wide as always.
  const QImage plain = Decode(DrawResultTable(kThreeMembers, WriteTitle(dir_, 800, 200)));
  auto ink_width = [](const QImage& picture) {
    int left = 1000, right = -1;
    for (int y = 241; y < 272; ++y)
      for (int x = 101; x < 200; ++x)
        if (At(picture, x, y) != kWhite) left = std::min(left, x), right = std::max(right, x);
    return right - left;
  };
  EXPECT_EQ(ink_width(image), ink_width(plain));
}

}  // namespace
}  // namespace tablebot::settlement
