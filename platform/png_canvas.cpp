#include "platform/png_canvas.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QString>
#include <QStringList>
#include <QTextLayout>
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "platform/png_encoder.h"

namespace tablebot::platform {

namespace {

// Checked with the font actually resolved: a family that cannot draw this character
// would put boxes into every cell of the table.
constexpr char32_t kCjkProbe = U'庄';

// Tried in this order when the wanted family is absent.
const QStringList& CjkFallbacks() {
  static const QStringList list = {
      QStringLiteral("Microsoft YaHei"),   QStringLiteral("WenQuanYi Micro Hei"),
      QStringLiteral("Noto Sans CJK SC"),  QStringLiteral("Source Han Sans SC"),
      QStringLiteral("WenQuanYi Zen Hei"), QStringLiteral("Droid Sans Fallback"),
  };
  return list;
}

bool HaveGuiApplication() {
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

// True when a font asked for as `family` really is that family and draws Chinese.
bool FamilyDrawsCjk(const QString& family) {
  QFont font(family);
  font.setPixelSize(20);
  QFontInfo info(font);
  if (info.family().compare(family, Qt::CaseInsensitive) != 0) return false;
  return QFontMetrics(font).inFontUcs4(kCjkProbe);
}

QColor ToColor(uint32_t argb) { return QColor::fromRgba(static_cast<QRgb>(argb)); }

// `image` as premultiplied ARGB32, converted row by row on the caller's thread
// (QImage::convertToFormat would hand a large image to Qt's global thread pool).
QImage PremultipliedCopy(const QImage& image) {
  QImage out(image.size(), QImage::Format_ARGB32_Premultiplied);
  if (out.isNull()) return out;
  const bool straight32 =
      image.format() == QImage::Format_ARGB32 || image.format() == QImage::Format_RGB32;
  for (int y = 0; y < image.height(); ++y) {
    QRgb* to = reinterpret_cast<QRgb*>(out.scanLine(y));
    if (image.format() == QImage::Format_ARGB32_Premultiplied) {
      std::memcpy(to, image.constScanLine(y), sizeof(QRgb) * static_cast<size_t>(image.width()));
      continue;
    }
    const QRgb* from = straight32 ? reinterpret_cast<const QRgb*>(image.constScanLine(y)) : nullptr;
    for (int x = 0; x < image.width(); ++x) {
      QRgb pixel = from != nullptr ? from[x] : image.pixel(x, y);
      if (image.format() == QImage::Format_RGB32) pixel |= 0xFF000000u;
      to[x] = qPremultiply(pixel);
    }
  }
  return out;
}

}  // namespace

std::string ResolveCjkFamily(const std::string& wanted) {
  if (!HaveGuiApplication()) return "";
  const QStringList chinese = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
  QStringList candidates;
  if (!wanted.empty()) candidates << QString::fromStdString(wanted);
  candidates << CjkFallbacks();
  for (const QString& family : candidates) {
    if (chinese.contains(family, Qt::CaseInsensitive) && FamilyDrawsCjk(family)) {
      return family.toStdString();
    }
  }
  for (const QString& family : chinese) {
    if (FamilyDrawsCjk(family)) return family.toStdString();
  }
  return "";
}

// ---------------------------------------------------------------- LoadedImage

struct LoadedImage::Impl {
  QImage image;
};

LoadedImage::LoadedImage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoadedImage::~LoadedImage() = default;
LoadedImage::LoadedImage(LoadedImage&&) noexcept = default;
LoadedImage& LoadedImage::operator=(LoadedImage&&) noexcept = default;

std::optional<LoadedImage> LoadedImage::Load(const std::string& path) {
  QImage image;
  if (path.empty() || !image.load(QString::fromStdString(path)) || image.isNull()) {
    return std::nullopt;
  }
  // Kept in the canvas's own format so that drawing it needs no conversion: the painter
  // would otherwise convert the whole image and spread that over Qt's global thread pool.
  auto impl = std::make_unique<Impl>();
  impl->image = PremultipliedCopy(image);
  if (impl->image.isNull()) return std::nullopt;
  return LoadedImage(std::move(impl));
}

int LoadedImage::Width() const { return impl_->image.width(); }
int LoadedImage::Height() const { return impl_->image.height(); }

// ---------------------------------------------------------------- PngCanvas

struct PngCanvas::Impl {
  // Premultiplied ARGB32 is the raster engine's native format (fast to paint on); it is
  // turned into straight ARGB only while encoding (see png_encoder.h).
  QImage image;
  // The pixels are still to be made transparent: done by the first drawing call, unless
  // that call covers the whole surface with one opaque colour (the usual background), so
  // that a large surface is written once rather than twice.
  bool blank = true;
  // One painter for the canvas's drawing calls, begun lazily and ended before the pixels
  // are read or encoded.
  QPainter painter;
  // The last text style and the font made for it.
  std::optional<TextStyle> style;
  QFont font;
  bool font_ok = false;

  void Settle() {
    if (blank) image.fill(0u);
    blank = false;
  }
  QPainter& Painter() {
    if (!painter.isActive()) {
      Settle();
      painter.begin(&image);
      painter.setRenderHint(QPainter::Antialiasing, true);
      painter.setRenderHint(QPainter::TextAntialiasing, true);
      text_pen.reset();  // a new begin starts with the default pen
    }
    return painter;
  }
  // Before the pixels are read.
  void Finish() {
    if (painter.isActive()) painter.end();
    Settle();
  }
  // A text laid out once: its glyphs (with those of any fallback font) placed relative to
  // its top-left corner, and its size as one line.
  struct LaidOutText {
    QList<QGlyphRun> runs;
    QSizeF size;
  };
  // Laid-out texts of the current font, by their UTF-8: a table repeats some texts ("0",
  // the stakes) many times, and laying a text out costs more than drawing it. A plain
  // layout is used rather than QStaticText, whose preparing costs several times more for
  // the many texts (the names) drawn once.
  std::unordered_map<std::string, LaidOutText> texts;
  // The colour the painter's pen has for text; unset after another pen was set.
  std::optional<uint32_t> text_pen;
};

PngCanvas::PngCanvas(int width, int height) : impl_(std::make_unique<Impl>()) {
  if (width > 0 && height > 0) {
    impl_->image = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
  }
}

PngCanvas::~PngCanvas() { impl_->Finish(); }

bool PngCanvas::Valid() const { return !impl_->image.isNull(); }
int PngCanvas::Width() const { return impl_->image.width(); }
int PngCanvas::Height() const { return impl_->image.height(); }

void PngCanvas::FillRect(int x, int y, int width, int height, uint32_t argb) {
  if (!Valid() || width <= 0 || height <= 0) return;
  Impl& d = *impl_;
  if (d.blank && argb >> 24 == 0xFF && x <= 0 && y <= 0 && int64_t{x} + width >= Width() &&
      int64_t{y} + height >= Height()) {
    d.image.fill(argb);  // opaque: premultiplied and straight are the same
    d.blank = false;
    return;
  }
  // Integer rectangles are filled pixel-exact, whatever the anti-aliasing hint.
  d.Painter().fillRect(QRect(x, y, width, height), ToColor(argb));
}

void PngCanvas::DrawLine(int x1, int y1, int x2, int y2, uint32_t argb) {
  if (!Valid()) return;
  QPainter& p = impl_->Painter();
  if (x1 == x2 || y1 == y2) {
    // The same pixels as the pen would cover, without the anti-aliased stroker, which
    // costs a table of a few hundred lines tens of milliseconds.
    p.fillRect(QRect(QPoint(std::min(x1, x2), std::min(y1, y2)),
                     QPoint(std::max(x1, x2), std::max(y1, y2))),
               ToColor(argb));
    return;
  }
  QPen pen(ToColor(argb));
  pen.setWidthF(1.0);
  pen.setCapStyle(Qt::SquareCap);
  p.setPen(pen);
  impl_->text_pen.reset();
  // Pixel (x, y) spans x..x+1; its centre carries the line so that exactly that row or
  // column of pixels is covered.
  p.drawLine(QPointF(x1 + 0.5, y1 + 0.5), QPointF(x2 + 0.5, y2 + 0.5));
}

void PngCanvas::DrawImage(const LoadedImage& image, int x, int y) {
  if (!Valid()) return;
  impl_->Painter().drawImage(QPoint(x, y), image.impl_->image);
}

bool PngCanvas::DrawTextCentred(const std::string& utf8, int cx, int cy, const TextStyle& style,
                                uint32_t argb) {
  if (!Valid()) return false;
  Impl& d = *impl_;
  if (!d.style || d.style->family != style.family || d.style->pixel_size != style.pixel_size ||
      d.style->bold != style.bold) {
    d.style = style;
    d.texts.clear();
    const std::string family = ResolveCjkFamily(style.family);
    d.font_ok = !family.empty() || HaveGuiApplication();
    if (d.font_ok) {
      d.font = QFont(QString::fromStdString(family.empty() ? style.family : family));
      d.font.setPixelSize(style.pixel_size > 0 ? style.pixel_size : 1);
      d.font.setBold(style.bold);
      d.font.setStyleStrategy(QFont::PreferAntialias);
    }
  }
  if (!d.font_ok) return false;
  if (utf8.empty()) return true;
  QPainter& p = d.Painter();
  if (d.text_pen != argb) {
    p.setPen(ToColor(argb));
    d.text_pen = argb;
  }
  auto [it, fresh] = d.texts.try_emplace(utf8);
  Impl::LaidOutText& text = it->second;
  if (fresh) {
    QTextLayout layout(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())), d.font);
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    if (line.isValid()) {
      text.runs = layout.glyphRuns();
      text.size = QSizeF(line.naturalTextWidth(), line.height());
    }
  }
  // Centred on the point in both directions, as one line, never clipped.
  const QPointF top_left(cx - text.size.width() / 2, cy - text.size.height() / 2);
  for (const QGlyphRun& run : text.runs) p.drawGlyphRun(top_left, run);
  return true;
}

std::string PngCanvas::EncodePng() const {
  if (!Valid()) return "";
  impl_->Finish();
  const QImage& image = impl_->image;
  return EncodePremultipliedArgbPng(image.constBits(), image.width(), image.height(),
                                    static_cast<size_t>(image.bytesPerLine()));
}

uint32_t PngCanvas::PixelAt(int x, int y) const {
  if (!Valid() || !impl_->image.valid(x, y)) return 0;
  impl_->Finish();
  return static_cast<uint32_t>(impl_->image.pixel(x, y));
}

}  // namespace tablebot::platform
