// Without a QGuiApplication (a console-only process) no font can be used: the picture
// keeps its geometry and the operator is told why its cells are empty.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>

#include "settlement/result_picture.h"

namespace tablebot::settlement {
namespace {

TEST(ResultPictureWithoutGui, DrawsTheGridAndSaysTheTextIsMissing) {
  base::OperatorLog log;
  const std::string png = DrawResultTable("1 庄\r\n张三 100\r\n总计人数1人 100", "", &log);
  const QImage image =
      QImage::fromData(QByteArray(png.data(), static_cast<qsizetype>(png.size())), "PNG");
  EXPECT_EQ(image.size(), QSize(800, 32 * 3 + 9));
  EXPECT_TRUE(log.Contains("no font could be used"));
  EXPECT_TRUE(log.Contains("could not be loaded"));
}

}  // namespace
}  // namespace tablebot::settlement
