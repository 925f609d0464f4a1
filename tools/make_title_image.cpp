// Draws the title image of the result picture (images/title.png, installed as rec/title.png): a
// dark green felt band with the title in gold between two thin gold rules.
//
//   QT_QPA_PLATFORM=offscreen make_title_image images/title.png [width height]
//
// The result is committed; the build only copies it beside the program.
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QRandomGenerator>
#include <cstdio>
#include <cstdlib>

#include "platform/png_canvas.h"

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_title_image OUTPUT.png [width height]\n");
    return 2;
  }
  const int width = argc >= 4 ? std::atoi(argv[2]) : 800;
  const int height = argc >= 4 ? std::atoi(argv[3]) : 200;
  if (width < 100 || height < 60) {
    std::fprintf(stderr, "make_title_image: size too small\n");
    return 2;
  }
  const std::string family = tablebot::platform::ResolveCjkFamily("微软雅黑");
  if (family.empty()) {
    std::fprintf(stderr, "make_title_image: no font that draws Chinese is installed\n");
    return 1;
  }

  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);

  // Felt: a lit centre fading to dark edges, with a fixed-seed grain so that every run
  // gives the same file.
  QRadialGradient felt(QPointF(width / 2.0, height * 0.45), width * 0.6);
  felt.setColorAt(0.0, QColor(0x1f, 0x7a, 0x45));
  felt.setColorAt(0.6, QColor(0x14, 0x5a, 0x32));
  felt.setColorAt(1.0, QColor(0x0a, 0x33, 0x1c));
  p.fillRect(image.rect(), felt);
  QRandomGenerator grain(20240601);
  for (int i = 0; i < width * height / 40; ++i) {
    const int x = grain.bounded(width);
    const int y = grain.bounded(height);
    const int light = grain.bounded(2) == 0 ? 255 : 0;
    p.fillRect(x, y, 1, 1, QColor(light, light, light, 14));
  }

  const QColor gold(0xd4, 0xaf, 0x37);
  const QColor pale_gold(0xf3, 0xdc, 0x8a);
  QLinearGradient gold_text(0, height * 0.25, 0, height * 0.7);
  gold_text.setColorAt(0.0, pale_gold);
  gold_text.setColorAt(1.0, gold);

  // Rules above and below the title.
  const int margin = width / 16;
  p.setPen(QPen(gold, 1));
  p.drawLine(QPointF(margin, height * 0.18 + 0.5), QPointF(width - margin, height * 0.18 + 0.5));
  p.drawLine(QPointF(margin, height * 0.80 + 0.5), QPointF(width - margin, height * 0.80 + 0.5));
  // Small diamonds at the rules' centres.
  for (double y : {height * 0.18 + 0.5, height * 0.80 + 0.5}) {
    QPolygonF diamond;
    diamond << QPointF(width / 2.0, y - 5) << QPointF(width / 2.0 + 5, y)
            << QPointF(width / 2.0, y + 5) << QPointF(width / 2.0 - 5, y);
    p.setBrush(gold);
    p.drawPolygon(diamond);
  }

  QFont title_font(QString::fromStdString(family));
  title_font.setPixelSize(height * 30 / 100);
  title_font.setBold(true);
  title_font.setLetterSpacing(QFont::AbsoluteSpacing, height / 40.0);
  const QRectF title_box(0, height * 0.22, width, height * 0.40);
  p.setFont(title_font);
  p.setPen(QColor(0, 0, 0, 120));  // shadow
  p.drawText(title_box.translated(2, 2), Qt::AlignCenter, QStringLiteral("百家乐 本局投注"));
  p.setPen(QPen(QBrush(gold_text), 1));
  p.drawText(title_box, Qt::AlignCenter, QStringLiteral("百家乐 本局投注"));

  QFont sub_font(QString::fromStdString(family));
  sub_font.setPixelSize(height * 9 / 100);
  sub_font.setLetterSpacing(QFont::AbsoluteSpacing, height / 50.0);
  p.setFont(sub_font);
  p.setPen(pale_gold);
  p.drawText(QRectF(0, height * 0.62, width, height * 0.16), Qt::AlignCenter,
             QStringLiteral("BACCARAT · 下注明细"));
  p.end();

  if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "make_title_image: cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("%s: %dx%d, font %s\n", argv[1], width, height, family.c_str());
  return 0;
}
