#include "platform/png_canvas.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QStaticText>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <zlib.h>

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

void PutU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void PutChunk(std::string& out, const char* type, const unsigned char* data, size_t size) {
  PutU32(out, static_cast<uint32_t>(size));
  const size_t type_at = out.size();
  out.append(type, 4);
  if (size > 0) out.append(reinterpret_cast<const char*>(data), size);
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(out.data() + type_at), 4);
  if (size > 0) crc = crc32(crc, data, static_cast<uInt>(size));
  PutU32(out, static_cast<uint32_t>(crc));
}

// One row as RGB (kChannels 3, the pixels being opaque) or straight RGBA, "Up"-filtered
// against `last`, which then holds this row.
template <int kChannels>
void FilterRow(const QRgb* row, int width, unsigned char* last, unsigned char* to) {
  for (int x = 0; x < width; ++x) {
    const QRgb pixel = kChannels == 3 ? row[x] : qUnpremultiply(row[x]);
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(qRed(pixel)), static_cast<unsigned char>(qGreen(pixel)),
        static_cast<unsigned char>(qBlue(pixel)), static_cast<unsigned char>(qAlpha(pixel))};
    for (int c = 0; c < kChannels; ++c) {
      to[c] = static_cast<unsigned char>(bytes[c] - last[c]);
      last[c] = bytes[c];
    }
    to += kChannels;
    last += kChannels;
  }
}

// The premultiplied ARGB32 surface as PNG, encoded here on the caller's thread straight
// from its rows: RGB when every pixel is opaque (the table always is), RGBA otherwise.
// Every row uses the "Up" filter: the table repeats rows far more than it varies, so most
// filtered bytes are zero and run-length deflate (Z_RLE) packs them fast.
std::string EncodeRows(const QImage& image, int level) {
  const int width = image.width();
  const int height = image.height();
  bool opaque = true;
  for (int y = 0; y < height && opaque; ++y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < width; ++x) {
      if (qAlpha(row[x]) != 255) {
        opaque = false;
        break;
      }
    }
  }
  const size_t channels = opaque ? 3 : 4;
  const size_t stride = channels * static_cast<size_t>(width);

  std::string out("\x89PNG\r\n\x1a\n", 8);
  unsigned char header[13];
  const uint32_t w = static_cast<uint32_t>(width);
  const uint32_t h = static_cast<uint32_t>(height);
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<unsigned char>(w >> (24 - 8 * i));
    header[4 + i] = static_cast<unsigned char>(h >> (24 - 8 * i));
  }
  header[8] = 8;                             // bits per channel
  header[9] = opaque ? 2 : 6;                // truecolour, with alpha when needed
  header[10] = header[11] = header[12] = 0;  // deflate, adaptive filtering, no interlace
  PutChunk(out, "IHDR", header, sizeof header);

  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK) return "";
  std::vector<unsigned char> previous(stride, 0);  // the last row as written, unfiltered
  std::vector<unsigned char> filtered(stride + 1);
  std::vector<unsigned char> unchanged(stride + 1, 0);  // a row equal to the one above
  filtered[0] = unchanged[0] = 2;                       // the "Up" filter
  std::vector<unsigned char> compressed(1 << 16);
  std::string idat;
  idat.reserve(static_cast<size_t>(width) * static_cast<size_t>(height) / 4);
  auto pump = [&](int flush) {
    do {
      z.next_out = compressed.data();
      z.avail_out = static_cast<uInt>(compressed.size());
      if (deflate(&z, flush) == Z_STREAM_ERROR) return false;
      idat.append(reinterpret_cast<const char*>(compressed.data()),
                  compressed.size() - z.avail_out);
    } while (z.avail_out == 0);
    return true;
  };
  bool ok = true;
  const QRgb* above = nullptr;
  const size_t row_bytes = sizeof(QRgb) * static_cast<size_t>(width);
  for (int y = 0; y < height && ok; ++y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    // Most rows of a table repeat the row above: their filtered bytes are all zero.
    const bool same = above != nullptr && std::memcmp(row, above, row_bytes) == 0;
    above = row;
    if (!same && opaque) {
      FilterRow<3>(row, width, previous.data(), filtered.data() + 1);
    } else if (!same) {
      FilterRow<4>(row, width, previous.data(), filtered.data() + 1);
    }
    z.next_in = same ? unchanged.data() : filtered.data();
    z.avail_in = static_cast<uInt>(stride + 1);
    ok = pump(Z_NO_FLUSH);
  }
  ok = ok && pump(Z_FINISH);
  deflateEnd(&z);
  if (!ok) return "";
  PutChunk(out, "IDAT", reinterpret_cast<const unsigned char*>(idat.data()), idat.size());
  PutChunk(out, "IEND", nullptr, 0);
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
  // turned into straight ARGB only while encoding (see EncodeRows()).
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
  // Laid-out texts of the current font, by their UTF-8: a table repeats few texts
  // ("0", the stakes) many times, and laying a text out costs far more than drawing it.
  std::unordered_map<std::string, QStaticText> texts;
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
  p.setFont(d.font);
  p.setPen(ToColor(argb));
  auto [it, fresh] = d.texts.try_emplace(utf8);
  QStaticText& text = it->second;
  if (fresh) {
    text.setText(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
    text.setTextFormat(Qt::PlainText);
    text.setPerformanceHint(QStaticText::AggressiveCaching);
    text.prepare(QTransform(), d.font);
  }
  // Centred on the point in both directions, as one line, never clipped.
  const QSizeF size = text.size();
  p.drawStaticText(QPointF(cx - size.width() / 2, cy - size.height() / 2), text);
  return true;
}

std::string PngCanvas::EncodePng(int level) const {
  if (!Valid()) return "";
  impl_->Finish();
  return EncodeRows(impl_->image, std::clamp(level, 0, 9));
}

uint32_t PngCanvas::PixelAt(int x, int y) const {
  if (!Valid() || !impl_->image.valid(x, y)) return 0;
  impl_->Finish();
  return static_cast<uint32_t>(impl_->image.pixel(x, y));
}

}  // namespace tablebot::platform
