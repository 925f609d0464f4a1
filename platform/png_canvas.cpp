#include "platform/png_canvas.h"

#include <QBuffer>
#include <QByteArray>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QString>
#include <QStringList>
#include <cstring>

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
  // turned into straight ARGB32 only for encoding (see Straight()).
  QImage image;
  // One painter for the canvas's drawing calls, begun lazily and ended before the pixels
  // are read or encoded.
  QPainter painter;
  // The last text style and the font made for it.
  std::optional<TextStyle> style;
  QFont font;
  bool font_ok = false;

  QPainter& Painter() {
    if (!painter.isActive()) {
      painter.begin(&image);
      painter.setRenderHint(QPainter::Antialiasing, true);
      painter.setRenderHint(QPainter::TextAntialiasing, true);
    }
    return painter;
  }
  void Finish() {
    if (painter.isActive()) painter.end();
  }
  // The pixels as straight ARGB32, converted here row by row on the caller's thread:
  // QImage::convertToFormat would spread a large image over Qt's global thread pool.
  QImage Straight() {
    Finish();
    QImage out(image.size(), QImage::Format_ARGB32);
    if (out.isNull()) return out;
    for (int y = 0; y < image.height(); ++y) {
      const QRgb* from = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      QRgb* to = reinterpret_cast<QRgb*>(out.scanLine(y));
      for (int x = 0; x < image.width(); ++x) to[x] = qUnpremultiply(from[x]);
    }
    return out;
  }
};

PngCanvas::PngCanvas(int width, int height) : impl_(std::make_unique<Impl>()) {
  if (width > 0 && height > 0) {
    impl_->image = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
    if (!impl_->image.isNull()) impl_->image.fill(Qt::transparent);
  }
}

PngCanvas::~PngCanvas() { impl_->Finish(); }

bool PngCanvas::Valid() const { return !impl_->image.isNull(); }
int PngCanvas::Width() const { return impl_->image.width(); }
int PngCanvas::Height() const { return impl_->image.height(); }

void PngCanvas::FillRect(int x, int y, int width, int height, uint32_t argb) {
  if (!Valid() || width <= 0 || height <= 0) return;
  // Integer rectangles are filled pixel-exact, whatever the anti-aliasing hint.
  impl_->Painter().fillRect(QRect(x, y, width, height), ToColor(argb));
}

void PngCanvas::DrawLine(int x1, int y1, int x2, int y2, uint32_t argb) {
  if (!Valid()) return;
  QPainter& p = impl_->Painter();
  QPen pen(ToColor(argb));
  pen.setWidthF(1.0);
  pen.setCapStyle(Qt::SquareCap);
  p.setPen(pen);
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
  p.setFont(d.font);
  p.setPen(ToColor(argb));
  // A box far larger than any cell, centred on the point: the text is centred on it in
  // both directions and never clipped.
  constexpr double kHalf = 4096;
  const QRectF box(cx - kHalf, cy - kHalf, 2 * kHalf, 2 * kHalf);
  p.drawText(box, Qt::AlignCenter | Qt::TextDontClip | Qt::TextSingleLine,
             QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
  return true;
}

std::string PngCanvas::EncodePng() const {
  if (!Valid()) return "";
  const QImage straight = impl_->Straight();
  if (straight.isNull()) return "";
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly)) return "";
  if (!straight.save(&buffer, "PNG")) return "";
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

uint32_t PngCanvas::PixelAt(int x, int y) const {
  if (!Valid() || !impl_->image.valid(x, y)) return 0;
  impl_->Finish();
  return static_cast<uint32_t>(impl_->image.pixel(x, y));
}

}  // namespace tablebot::platform
