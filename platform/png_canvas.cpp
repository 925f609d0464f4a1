#include "platform/png_canvas.h"

#include <QByteArray>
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
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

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

namespace {

// The last image file decoded, by its bytes: the title image is loaded for every table,
// and decoding it costs far more than reading it. Guarded by its mutex; the image is
// only read once decoded, and a QImage counts its users atomically, so copies of it may
// be drawn on several threads.
struct LastDecoded {
  std::mutex mutex;
  std::string bytes;
  QImage image;  // premultiplied
};

LastDecoded& Decoded() {
  static LastDecoded last;
  return last;
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char chunk[1 << 16];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, got);
  const bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

}  // namespace

std::optional<LoadedImage> LoadedImage::Load(const std::string& path) {
  std::string bytes;
  if (path.empty() || !ReadWholeFile(path, bytes) || bytes.empty()) return std::nullopt;
  LastDecoded& last = Decoded();
  QImage premultiplied;
  {
    std::lock_guard lock(last.mutex);
    if (last.bytes == bytes) premultiplied = last.image;
  }
  if (premultiplied.isNull()) {
    const QImage image = QImage::fromData(
        QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (image.isNull()) return std::nullopt;
    // Kept in the canvas's own format so that drawing it needs no conversion: the painter
    // would otherwise convert the whole image and spread that over Qt's global thread
    // pool.
    premultiplied = PremultipliedCopy(image);
    if (premultiplied.isNull()) return std::nullopt;
    std::lock_guard lock(last.mutex);
    last.bytes = std::move(bytes);
    last.image = premultiplied;
  }
  auto impl = std::make_unique<Impl>();
  impl->image = premultiplied;
  return LoadedImage(std::move(impl));
}

int LoadedImage::Width() const { return impl_->image.width(); }
int LoadedImage::Height() const { return impl_->image.height(); }

// ---------------------------------------------------------------- PngCanvas

namespace {

// One drawing call, kept until the pixels are needed.
struct Command {
  enum class Kind { kFill, kLine, kImage, kText, kCircle, kStroke };
  Kind kind = Kind::kFill;
  int top = 0;     // the first row it may touch
  int bottom = 0;  // the row after the last it may touch
  uint32_t argb = 0;
  QRect rect;             // kFill
  QPointF from, to;       // kLine
  QImage image;           // kImage (shared, not copied)
  QPoint at;              // kImage
  QList<QGlyphRun> runs;  // kText
  QPointF origin;         // kText: the text's top-left corner
  double radius = 0;      // kCircle (centred on `from`)
  double pen_width = 0;   // kCircle (0: filled), kStroke
};

void ReplayShape(QPainter& painter, const Command& c) {
  const QColor colour = ToColor(c.argb);
  if (c.kind == Command::Kind::kCircle && c.pen_width <= 0) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
  } else {
    QPen pen(colour);
    pen.setWidthF(c.pen_width);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
  }
  if (c.kind == Command::Kind::kCircle) {
    painter.drawEllipse(c.from, c.radius, c.radius);
  } else {
    painter.drawLine(c.from, c.to);
  }
  painter.setBrush(Qt::NoBrush);
}

void Replay(QPainter& painter, const std::vector<Command>& commands, size_t first, int top,
            int bottom) {
  std::optional<uint32_t> pen;  // the colour of the painter's pen, when set here
  for (size_t i = first; i < commands.size(); ++i) {
    const Command& c = commands[i];
    if (c.bottom <= top || c.top >= bottom) continue;
    switch (c.kind) {
      case Command::Kind::kFill:
        // Integer rectangles are filled pixel-exact, whatever the anti-aliasing hint.
        painter.fillRect(c.rect, ToColor(c.argb));
        break;
      case Command::Kind::kLine: {
        QPen line(ToColor(c.argb));
        line.setWidthF(1.0);
        line.setCapStyle(Qt::SquareCap);
        painter.setPen(line);
        pen.reset();
        painter.drawLine(c.from, c.to);
        break;
      }
      case Command::Kind::kImage:
        painter.drawImage(c.at, c.image);
        break;
      case Command::Kind::kCircle:
      case Command::Kind::kStroke:
        ReplayShape(painter, c);
        pen.reset();
        break;
      case Command::Kind::kText:
        if (pen != c.argb) {
          painter.setPen(ToColor(c.argb));
          pen = c.argb;
        }
        for (const QGlyphRun& run : c.runs) painter.drawGlyphRun(c.origin, run);
        break;
    }
  }
}

void BeginPainter(QPainter& painter, QImage& image) {
  painter.begin(&image);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setRenderHint(QPainter::TextAntialiasing, true);
}

// Rows per band when a picture is drawn and encoded a band at a time: about 1 MB of
// pixels, which stays in the processor's cache between drawing and encoding.
int BandRows(int width) { return std::max(16, (1 << 18) / std::max(width, 1)); }

}  // namespace

// The drawing calls are recorded and played back only when pixels are needed: EncodePng
// draws and encodes the picture a band of rows at a time (a long table never exists whole
// in memory, and each band is encoded while it is still in the cache); PixelAt draws the
// whole surface. Both give the same pixels: a band is the surface moved up by whole rows
// (see Bandable for when it is not).
struct PngCanvas::Impl {
  int width = 0;
  int height = 0;
  std::vector<Command> commands;

  // The whole surface, premultiplied ARGB32 (the raster engine's native format, turned
  // into straight ARGB only while encoding), allocated and drawn only for PixelAt and for
  // pictures that are not opaque.
  QImage whole;
  size_t drawn = 0;  // commands drawn into `whole`

  // The last text style and the font made for it.
  std::optional<TextStyle> style;
  QFont font;
  bool font_ok = false;
  // A text laid out once: its glyphs (with those of any fallback font) placed relative to
  // its top-left corner, and its size as one line.
  struct LaidOutText {
    QList<QGlyphRun> runs;
    QSizeF size;
    QRectF ink;  // around its glyphs, relative to its top-left corner
  };
  // Laid-out texts of the current font, by their UTF-8: a table repeats some texts ("0",
  // the stakes) many times, and laying a text out costs more than drawing it. A plain
  // layout is used rather than QStaticText, whose preparing costs several times more for
  // the many texts (the names) drawn once.
  std::unordered_map<std::string, LaidOutText> texts;

  // The text laid out in `style` (cached); nullptr when no font can be used.
  const LaidOutText* LayOut(const std::string& utf8, const TextStyle& style) {
    Impl& d = *this;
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
    if (!d.font_ok) return nullptr;
    auto [it, fresh] = d.texts.try_emplace(utf8);
    LaidOutText& text = it->second;
    if (fresh) {
      QTextLayout layout(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())),
                         d.font);
      layout.beginLayout();
      const QTextLine line = layout.createLine();
      layout.endLayout();
      if (line.isValid()) {
        text.runs = layout.glyphRuns();
        text.size = QSizeF(line.naturalTextWidth(), line.height());
        for (const QGlyphRun& run : text.runs) text.ink |= run.boundingRect();
      }
    }
    return &text;
  }

  // Drawn in bands only when every pixel is opaque (the first call filled the whole
  // surface with an opaque colour, and every later call paints over it) and there is no
  // slanted line: the rasteriser shades one cut at a band's edge a step differently.
  bool Bandable() const {
    if (commands.empty() || commands[0].kind != Command::Kind::kFill) return false;
    const Command& c = commands[0];
    if (c.argb >> 24 != 0xFF || !c.rect.contains(QRect(0, 0, width, height))) return false;
    return std::none_of(commands.begin(), commands.end(), [](const Command& k) {
      return k.kind == Command::Kind::kLine || k.kind == Command::Kind::kCircle ||
             k.kind == Command::Kind::kStroke;
    });
  }

  // `whole` with every command drawn; false when it cannot be allocated.
  bool DrawWhole() {
    if (whole.isNull()) {
      whole = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
      if (whole.isNull()) return false;
      whole.fill(0u);
    }
    if (drawn < commands.size()) {
      QPainter painter;
      BeginPainter(painter, whole);
      Replay(painter, commands, drawn, 0, height);
      painter.end();
      drawn = commands.size();
    }
    return true;
  }

  // The opaque picture drawn and encoded band by band; "" when that cannot be done.
  std::string EncodeInBands() {
    const int rows = std::min(height, BandRows(width));
    QImage band(width, rows, QImage::Format_ARGB32_Premultiplied);
    if (band.isNull()) return "";
    PngRowEncoder encoder(width, height, false);
    for (int top = 0; top < height; top += rows) {
      QPainter painter;
      BeginPainter(painter, band);
      painter.translate(0, -top);
      Replay(painter, commands, 0, top, top + rows);
      painter.end();
      const int count = std::min(rows, height - top);
      if (!encoder.AddRows(band.constBits(), count, static_cast<size_t>(band.bytesPerLine()))) {
        return "";
      }
    }
    return encoder.Finish();
  }
};

PngCanvas::PngCanvas(int width, int height) : impl_(std::make_unique<Impl>()) {
  // The same limit as a QImage's: the surface must be one that could be drawn whole.
  if (width > 0 && height > 0 &&
      static_cast<qsizetype>(width) * height <= std::numeric_limits<int>::max() / 4) {
    impl_->width = width;
    impl_->height = height;
  }
}

PngCanvas::~PngCanvas() = default;

bool PngCanvas::Valid() const { return impl_->width > 0; }
int PngCanvas::Width() const { return impl_->width; }
int PngCanvas::Height() const { return impl_->height; }

void PngCanvas::FillRect(int x, int y, int width, int height, uint32_t argb) {
  if (!Valid() || width <= 0 || height <= 0) return;
  Command c;
  c.kind = Command::Kind::kFill;
  c.rect = QRect(x, y, width, height);
  c.top = y;
  c.bottom = static_cast<int>(std::min<int64_t>(int64_t{y} + height, Height()));
  c.argb = argb;
  impl_->commands.push_back(std::move(c));
}

void PngCanvas::DrawLine(int x1, int y1, int x2, int y2, uint32_t argb) {
  if (!Valid()) return;
  if (x1 == x2 || y1 == y2) {
    // The same pixels as the pen would cover, without the anti-aliased stroker, which
    // costs a table of a few hundred lines tens of milliseconds.
    const QRect covered(QPoint(std::min(x1, x2), std::min(y1, y2)),
                        QPoint(std::max(x1, x2), std::max(y1, y2)));
    FillRect(covered.x(), covered.y(), covered.width(), covered.height(), argb);
    return;
  }
  Command c;
  c.kind = Command::Kind::kLine;
  // Pixel (x, y) spans x..x+1; its centre carries the line so that exactly that row or
  // column of pixels is covered.
  c.from = QPointF(x1 + 0.5, y1 + 0.5);
  c.to = QPointF(x2 + 0.5, y2 + 0.5);
  c.top = std::min(y1, y2) - 1;  // the cap and the anti-aliasing reach one pixel further
  c.bottom = std::max(y1, y2) + 2;
  c.argb = argb;
  impl_->commands.push_back(std::move(c));
}

void PngCanvas::DrawCircle(double cx, double cy, double radius, double pen_width, uint32_t argb) {
  if (!Valid() || radius <= 0) return;
  Command c;
  c.kind = Command::Kind::kCircle;
  c.from = QPointF(cx, cy);
  c.radius = radius;
  c.pen_width = std::max(0.0, pen_width);
  const double reach = radius + c.pen_width / 2 + 2;  // the anti-aliasing shades a pixel more
  c.top = static_cast<int>(std::floor(cy - reach));
  c.bottom = static_cast<int>(std::ceil(cy + reach));
  c.argb = argb;
  impl_->commands.push_back(std::move(c));
}

void PngCanvas::DrawStroke(double x1, double y1, double x2, double y2, double pen_width,
                           uint32_t argb) {
  if (!Valid() || pen_width <= 0) return;
  Command c;
  c.kind = Command::Kind::kStroke;
  c.from = QPointF(x1, y1);
  c.to = QPointF(x2, y2);
  c.pen_width = pen_width;
  const double reach = pen_width / 2 + 2;
  c.top = static_cast<int>(std::floor(std::min(y1, y2) - reach));
  c.bottom = static_cast<int>(std::ceil(std::max(y1, y2) + reach));
  c.argb = argb;
  impl_->commands.push_back(std::move(c));
}

void PngCanvas::DrawImage(const LoadedImage& image, int x, int y) {
  if (!Valid()) return;
  Command c;
  c.kind = Command::Kind::kImage;
  c.image = image.impl_->image;
  c.at = QPoint(x, y);
  c.top = y;
  c.bottom = y + c.image.height();
  impl_->commands.push_back(std::move(c));
}

double PngCanvas::TextWidth(const std::string& utf8, const TextStyle& style) {
  if (!Valid()) return -1;
  const Impl::LaidOutText* text = impl_->LayOut(utf8, style);
  return text == nullptr ? -1 : text->size.width();
}

bool PngCanvas::DrawTextCentred(const std::string& utf8, int cx, int cy, const TextStyle& style,
                                uint32_t argb) {
  if (!Valid()) return false;
  Impl& d = *impl_;
  const Impl::LaidOutText* laid_out = d.LayOut(utf8, style);
  if (laid_out == nullptr) return false;
  if (utf8.empty()) return true;
  const Impl::LaidOutText& text = *laid_out;
  if (text.runs.isEmpty()) return true;
  Command c;
  c.kind = Command::Kind::kText;
  c.runs = text.runs;
  // Centred on the point in both directions, as one line, never clipped.
  c.origin = QPointF(cx - text.size.width() / 2, cy - text.size.height() / 2);
  // Anti-aliasing may shade a pixel beyond the glyphs' boxes.
  c.top = static_cast<int>(std::floor(c.origin.y() + std::min(text.ink.top(), 0.0))) - 2;
  c.bottom =
      static_cast<int>(std::ceil(c.origin.y() + std::max(text.ink.bottom(), text.size.height()))) +
      2;
  c.argb = argb;
  d.commands.push_back(std::move(c));
  return true;
}

std::string PngCanvas::EncodePng() const {
  if (!Valid()) return "";
  Impl& d = *impl_;
  if (d.Bandable()) {
    std::string png = d.EncodeInBands();
    if (!png.empty()) return png;
  }
  if (!d.DrawWhole()) return "";
  return EncodePremultipliedArgbPng(d.whole.constBits(), d.width, d.height,
                                    static_cast<size_t>(d.whole.bytesPerLine()));
}

uint32_t PngCanvas::PixelAt(int x, int y) const {
  if (!Valid() || x < 0 || y < 0 || x >= Width() || y >= Height()) return 0;
  if (!impl_->DrawWhole()) return 0;
  return static_cast<uint32_t>(impl_->whole.pixel(x, y));
}

}  // namespace tablebot::platform
