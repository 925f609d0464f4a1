#include "platform/png_encoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <queue>
#include <utility>
#include <vector>

#include <zlib.h>

namespace tablebot::platform {

namespace {

// ---------------------------------------------------------------- deflate (RFC 1951)

constexpr uint32_t kMaxCopy = 258;
constexpr uint32_t kWindow = 32768;
constexpr int kMaxCodeBits = 15;
constexpr int kLiteralCodes = 286;
constexpr int kDistanceCodes = 30;
constexpr uint32_t kEndOfBlock = 256;
// Symbols per block: enough to spread each block's code tables (about 170 bytes) thinly,
// few enough that the codes follow a change from title rows to table rows.
constexpr size_t kBlockSymbols = size_t{1} << 16;

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block lists the lengths of its code-length code.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};

// Huffman codes go out most significant bit first into a stream filled from the least.
uint32_t Reversed(uint32_t code, int bits) {
  uint32_t out = 0;
  for (int i = 0; i < bits; ++i, code >>= 1) out = (out << 1) | (code & 1);
  return out;
}

// The length code (0..28, for symbol 257 + code) of every copy length less 3.
const std::array<uint8_t, 256>& LengthCodes() {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    int code = 0;
    for (uint32_t length = 3; length <= kMaxCopy; ++length) {
      while (code < 28 && kLengthBase[code + 1] <= length) ++code;
      t[length - 3] = static_cast<uint8_t>(code);
    }
    return t;
  }();
  return table;
}

// The distance code of a distance less 1: the first 256 directly, the others by 128s (every
// code from 256 on starts at a multiple of 128).
const std::array<uint8_t, 512>& DistanceCodes() {
  static const std::array<uint8_t, 512> table = [] {
    std::array<uint8_t, 512> t{};
    int code = 0;
    for (uint32_t distance = 1; distance <= kWindow; ++distance) {
      while (code < kDistanceCodes - 1 && kDistanceBase[code + 1] <= distance) ++code;
      const uint32_t less = distance - 1;
      if (less < 256) t[less] = static_cast<uint8_t>(code);
      if (less >= 256 && less % 128 == 0) t[256 + (less >> 7)] = static_cast<uint8_t>(code);
    }
    return t;
  }();
  return table;
}

int DistanceCode(uint32_t less) {
  return less < 256 ? DistanceCodes()[less] : DistanceCodes()[256 + (less >> 7)];
}

static_assert(std::endian::native == std::endian::little, "BitWriter stores words as they lie");

// Writes into `out`, which it grows a whole block ahead (Reserve); each Put stores eight
// bytes and keeps what is not yet a whole byte, so that putting bits takes no branch.
class BitWriter {
 public:
  explicit BitWriter(std::string& out) : out_(out) {}

  // Room for at least `bytes` more bytes.
  void Reserve(size_t bytes) {
    const size_t used = Used();
    if (out_.size() >= used + bytes + 8) return;
    out_.resize(std::max(used + bytes + 8, 2 * out_.size()));
    at_ = out_.data() + used;
  }
  // `count` (at most 56) bits of `bits`, least significant first; no bit above them set.
  void Put(uint64_t bits, int count) {
    pending_ |= bits << filled_;
    filled_ += count;
    std::memcpy(at_, &pending_, 8);
    at_ += filled_ >> 3;
    pending_ >>= filled_ & ~7;
    filled_ &= 7;
  }
  // Pads to a whole byte and gives `out` back its true size.
  void Close() {
    Reserve(1);
    if (filled_ > 0) *at_++ = static_cast<char>(pending_);
    filled_ = 0;
    pending_ = 0;
    out_.resize(Used());
    at_ = nullptr;
  }

 private:
  size_t Used() const {
    return at_ == nullptr ? out_.size() : static_cast<size_t>(at_ - out_.data());
  }

  std::string& out_;
  char* at_ = nullptr;
  uint64_t pending_ = 0;
  int filled_ = 0;
};

// Lengths (at most kMaxCodeBits) of a Huffman code for the symbol counts `count`: 0 for a
// symbol not used, 1 for the only one used.
void CodeLengths(const uint32_t* count, int symbols, uint8_t* lengths) {
  std::vector<uint32_t> weight(count, count + symbols);
  std::vector<int> parent(2 * static_cast<size_t>(symbols));
  using Node = std::pair<uint64_t, int>;  // weight, node
  while (true) {
    std::fill(lengths, lengths + symbols, 0);
    std::priority_queue<Node, std::vector<Node>, std::greater<>> queue;
    for (int s = 0; s < symbols; ++s) {
      if (weight[s] > 0) queue.push({weight[s], s});
    }
    if (queue.empty()) return;
    if (queue.size() == 1) {
      lengths[queue.top().second] = 1;
      return;
    }
    std::fill(parent.begin(), parent.end(), -1);
    int next = symbols;
    while (queue.size() > 1) {
      const Node a = queue.top();
      queue.pop();
      const Node b = queue.top();
      queue.pop();
      parent[a.second] = parent[b.second] = next;
      queue.push({a.first + b.first, next++});
    }
    int longest = 0;
    for (int s = 0; s < symbols; ++s) {
      if (weight[s] == 0) continue;
      int depth = 0;
      for (int p = parent[s]; p != -1; p = parent[p]) ++depth;
      longest = std::max(longest, depth);
      lengths[s] = static_cast<uint8_t>(std::min(depth, 255));
    }
    if (longest <= kMaxCodeBits) return;
    // Too deep: flatten the counts (a used symbol stays used) and build again.
    for (uint32_t& w : weight) w = w == 0 ? 0 : (w + 1) / 2;
  }
}

// The canonical codes of `lengths`, bit-reversed for the stream.
void CanonicalCodes(const uint8_t* lengths, int symbols, uint16_t* codes) {
  int per_length[kMaxCodeBits + 1] = {};
  for (int s = 0; s < symbols; ++s) {
    if (lengths[s] > 0) ++per_length[lengths[s]];
  }
  uint32_t next[kMaxCodeBits + 1] = {};
  uint32_t code = 0;
  for (int bits = 1; bits <= kMaxCodeBits; ++bits) {
    code = (code + static_cast<uint32_t>(bits == 1 ? 0 : per_length[bits - 1])) << 1;
    next[bits] = code;
  }
  for (int s = 0; s < symbols; ++s) {
    codes[s] =
        lengths[s] == 0 ? 0 : static_cast<uint16_t>(Reversed(next[lengths[s]]++, lengths[s]));
  }
}

// A zlib stream of dynamic-Huffman blocks, written straight into `out`. Symbols are kept
// per block as 32-bit entries, told apart by their top two bits: 0, one literal (bits 0-7);
// 1, three literals (bits 0-23, a pixel's RGB); 2, a copy (its length less 3 in bits 0-7,
// its distance code in bits 8-12 and the distance's extra bits in 13-25).
class Deflater {
 public:
  explicit Deflater(std::string& out) : out_(out), bits_(out) {
    out.push_back(0x78);  // deflate with a 32 KB window
    out.push_back(0x01);  // no dictionary, fastest; the header is a multiple of 31
    symbols_.reserve(kBlockSymbols + 4 * kMaxCopy);
  }

  void Literal(unsigned char byte) {
    symbols_.push_back(byte);
    ++literal_count_[byte];
  }
  void Literals(unsigned char a, unsigned char b, unsigned char c) {
    symbols_.push_back(kThree | a | uint32_t{b} << 8 | uint32_t{c} << 16);
    ++literal_count_[a];
    ++literal_count_[b];
    ++literal_count_[c];
  }

  // `length` (at least 3) bytes, each equal to the one `distance` (at most kWindow) before.
  void Copy(uint32_t length, uint32_t distance) {
    const uint32_t code = static_cast<uint32_t>(DistanceCode(distance - 1));
    const uint32_t at = kCopy | code << 8 | (distance - kDistanceBase[code]) << 13;
    while (length > 0) {
      uint32_t piece = std::min(length, kMaxCopy);
      if (length > kMaxCopy && length - kMaxCopy < 3) piece = length - 3;
      symbols_.push_back(at | (piece - 3));
      ++literal_count_[257 + length_codes_[piece - 3]];
      ++distance_count_[code];
      length -= piece;
    }
  }

  // A row's symbols can be taken back until the next EndBlockIfFull.
  size_t Mark() const { return symbols_.size(); }
  void Rewind(size_t mark) {
    for (size_t i = mark; i < symbols_.size(); ++i) {
      const uint32_t s = symbols_[i];
      switch (s >> 30) {
        case 0:
          --literal_count_[s & 0xFF];
          break;
        case 1:
          --literal_count_[s & 0xFF];
          --literal_count_[(s >> 8) & 0xFF];
          --literal_count_[(s >> 16) & 0xFF];
          break;
        default:
          --literal_count_[257 + length_codes_[s & 0xFF]];
          --distance_count_[(s >> 8) & 0x1F];
      }
    }
    symbols_.resize(mark);
  }

  void EndBlockIfFull() {
    if (symbols_.size() >= kBlockSymbols) WriteBlock(false);
  }

  // The last block and the checksum of everything the stream stands for.
  void Finish(uint32_t adler) {
    WriteBlock(true);
    bits_.Close();
    const char bytes[4] = {static_cast<char>(adler >> 24), static_cast<char>(adler >> 16),
                           static_cast<char>(adler >> 8), static_cast<char>(adler)};
    out_.append(bytes, 4);
  }

 private:
  static constexpr uint32_t kThree = 1u << 30;
  static constexpr uint32_t kCopy = 2u << 30;

  void WriteBlock(bool last) {
    const std::array<uint8_t, 256>& length_codes = length_codes_;
    uint32_t* const literal_count = literal_count_;
    uint32_t* const distance_count = distance_count_;
    ++literal_count[kEndOfBlock];
    uint8_t literal_bits[kLiteralCodes];
    uint8_t distance_bits[kDistanceCodes];
    CodeLengths(literal_count, kLiteralCodes, literal_bits);
    CodeLengths(distance_count, kDistanceCodes, distance_bits);
    uint16_t literal_code[kLiteralCodes];
    uint16_t distance_code[kDistanceCodes];
    CanonicalCodes(literal_bits, kLiteralCodes, literal_code);
    CanonicalCodes(distance_bits, kDistanceCodes, distance_code);
    int literals = kLiteralCodes;
    while (literals > 257 && literal_bits[literals - 1] == 0) --literals;
    int distances = kDistanceCodes;
    while (distances > 1 && distance_bits[distances - 1] == 0) --distances;
    // Each copy length as its code and extra bits together.
    uint32_t length_value[256];
    uint8_t length_size[256];
    for (uint32_t less = 0; less < 256; ++less) {
      const int code = length_codes[less];
      const int symbol = 257 + code;
      length_value[less] = literal_code[symbol] | (less + 3 - kLengthBase[code])
                                                      << literal_bits[symbol];
      length_size[less] = static_cast<uint8_t>(literal_bits[symbol] + kLengthExtra[code]);
    }

    // At most 48 bits a symbol, and the code tables.
    bits_.Reserve(6 * symbols_.size() + 256);
    bits_.Put(last ? 1 : 0, 1);
    bits_.Put(2, 2);  // dynamic Huffman codes
    bits_.Put(static_cast<uint32_t>(literals - 257), 5);
    bits_.Put(static_cast<uint32_t>(distances - 1), 5);
    bits_.Put(19 - 4, 4);
    // The code lengths 0-15 are each sent as a 4-bit code (the code-length symbol s has
    // the canonical code s); the run-length symbols 16-18 are not used.
    for (const uint8_t symbol : kCodeLengthOrder) bits_.Put(symbol < 16 ? 4 : 0, 3);
    for (int s = 0; s < literals; ++s) bits_.Put(Reversed(literal_bits[s], 4), 4);
    for (int s = 0; s < distances; ++s) bits_.Put(Reversed(distance_bits[s], 4), 4);

    for (const uint32_t s : symbols_) {
      switch (s >> 30) {
        case 0:
          bits_.Put(literal_code[s & 0xFF], literal_bits[s & 0xFF]);
          break;
        case 1: {
          const uint32_t a = s & 0xFF, b = (s >> 8) & 0xFF, c = (s >> 16) & 0xFF;
          uint64_t value = literal_code[a];
          int size = literal_bits[a];
          value |= uint64_t{literal_code[b]} << size;
          size += literal_bits[b];
          value |= uint64_t{literal_code[c]} << size;
          bits_.Put(value, size + literal_bits[c]);
          break;
        }
        default: {
          const uint32_t code = (s >> 8) & 0x1F;
          uint64_t value = length_value[s & 0xFF];
          int size = length_size[s & 0xFF];
          value |= uint64_t{distance_code[code]} << size;
          size += distance_bits[code];
          value |= uint64_t{(s >> 13) & 0x1FFF} << size;
          bits_.Put(value, size + kDistanceExtra[code]);
        }
      }
    }
    bits_.Put(literal_code[kEndOfBlock], literal_bits[kEndOfBlock]);
    symbols_.clear();
    std::fill(std::begin(literal_count_), std::end(literal_count_), 0);
    std::fill(std::begin(distance_count_), std::end(distance_count_), 0);
  }

  std::string& out_;
  BitWriter bits_;
  const std::array<uint8_t, 256>& length_codes_ = LengthCodes();
  std::vector<uint32_t> symbols_;
  // The symbols of the block so far, counted as they come.
  uint32_t literal_count_[kLiteralCodes] = {};
  uint32_t distance_count_[kDistanceCodes] = {};
};

// ---------------------------------------------------------------- PNG rows

constexpr unsigned char kFilterNone = 0;
constexpr unsigned char kFilterPaeth = 4;
constexpr int64_t kAdlerModulus = 65521;

void PutU32(std::string& out, uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(bytes, 4);
}

// Starts a chunk of `type`; SealChunk, once its data follows, fills in its length and
// appends its CRC.
size_t OpenChunk(std::string& out, const char* type) {
  const size_t length_at = out.size();
  out.append(4, '\0');
  out.append(type, 4);
  return length_at;
}

void SealChunk(std::string& out, size_t length_at) {
  const size_t type_at = length_at + 4;
  const size_t data_size = out.size() - type_at - 4;
  for (int i = 0; i < 4; ++i) {
    out[length_at + i] = static_cast<char>(data_size >> (24 - 8 * i));
  }
  const uLong crc =
      crc32_z(0L, reinterpret_cast<const Bytef*>(out.data() + type_at), data_size + 4);
  PutU32(out, static_cast<uint32_t>(crc));
}

// RGB, or RGBA with straight alpha.
template <bool kAlpha>
void PixelBytes(uint32_t pixel, unsigned char* to) {
  uint32_t r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
  if constexpr (kAlpha) {
    const uint32_t a = pixel >> 24;
    if (a != 0 && a != 255) {
      r = (r * 255 + a / 2) / a;
      g = (g * 255 + a / 2) / a;
      b = (b * 255 + a / 2) / a;
    }
    to[3] = static_cast<unsigned char>(a);
  }
  to[0] = static_cast<unsigned char>(r);
  to[1] = static_cast<unsigned char>(g);
  to[2] = static_cast<unsigned char>(b);
}

bool Opaque(uint32_t pixel) { return pixel >= 0xFF000000u; }

// How many pixels from `from` on are equal in `a` and `b` (four compared at once).
size_t EqualRun(const uint32_t* a, const uint32_t* b, size_t from, size_t end) {
  size_t x = from;
  for (uint64_t u[2], v[2]; x + 4 <= end; x += 4) {
    std::memcpy(u, a + x, 16);
    std::memcpy(v, b + x, 16);
    if (((u[0] ^ v[0]) | (u[1] ^ v[1])) != 0) break;
  }
  while (x < end && a[x] == b[x]) ++x;
  return x - from;
}

size_t ValueRun(const uint32_t* a, uint32_t value, size_t from, size_t end) {
  size_t x = from;
  const uint64_t pair = static_cast<uint64_t>(value) << 32 | value;
  for (uint64_t u[2]; x + 4 <= end; x += 4) {
    std::memcpy(u, a + x, 16);
    if (((u[0] ^ pair) | (u[1] ^ pair)) != 0) break;
  }
  while (x < end && a[x] == value) ++x;
  return x - from;
}

void PaethFilter(const unsigned char* row, const unsigned char* above, size_t size, size_t bpp,
                 unsigned char* to) {
  for (size_t i = 0; i < size; ++i) {
    const int a = i >= bpp ? row[i - bpp] : 0;
    const int b = above[i];
    const int c = i >= bpp ? above[i - bpp] : 0;
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    const int predicted = pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
    to[i] = static_cast<unsigned char>(row[i] - predicted);
  }
}

// The bytes of one row: RGB, or RGBA with straight alpha.
template <bool kAlpha>
void RowBytes(const uint32_t* row, size_t width, unsigned char* to) {
  for (size_t x = 0; x < width; ++x) PixelBytes<kAlpha>(row[x], to + (kAlpha ? 4 : 3) * x);
}

// The change to a row's Adler-32 sums when pixels [from, from + count), all `before`,
// become `after`. Adler-32 of n bytes b[i]: A = 1 + sum of b[i], B = n + sum of
// (n - i) * b[i], both modulo 65521.
template <bool kAlpha>
struct AdlerChange {
  static constexpr int64_t kBytes = kAlpha ? 4 : 3;
  int64_t sum = 0;       // to A
  int64_t weighted = 0;  // to B

  void Add(uint32_t before, uint32_t after, size_t from, size_t count, size_t stride) {
    int64_t d = 0;  // the change of one pixel's bytes
    int64_t e = 0;  // ... each times its channel
    if constexpr (kAlpha) {
      unsigned char old_bytes[4], new_bytes[4];
      PixelBytes<kAlpha>(before, old_bytes);
      PixelBytes<kAlpha>(after, new_bytes);
      for (int64_t c = 0; c < kBytes; ++c) {
        const int64_t change = int64_t{new_bytes[c]} - old_bytes[c];
        d += change;
        e += c * change;
      }
    } else {
      const int64_t red = int64_t{(after >> 16) & 0xFF} - int64_t{(before >> 16) & 0xFF};
      const int64_t green = int64_t{(after >> 8) & 0xFF} - int64_t{(before >> 8) & 0xFF};
      const int64_t blue = int64_t{after & 0xFF} - int64_t{before & 0xFF};
      d = red + green + blue;
      e = green + 2 * blue;
    }
    const int64_t m = static_cast<int64_t>(count);
    // n - i of the first pixel's first byte
    const int64_t first = static_cast<int64_t>(stride) - 1 - kBytes * static_cast<int64_t>(from);
    sum += m * d;
    weighted += m == 1 ? d * first - e : d * (m * first - kBytes * m * (m - 1) / 2) - m * e;
  }
  // The checksum of a row whose row above had `above`.
  uint32_t Apply(uint32_t above) const {
    int64_t a = (int64_t{above & 0xFFFF} + sum) % kAdlerModulus;
    int64_t b = (int64_t{above >> 16} + weighted) % kAdlerModulus;
    if (a < 0) a += kAdlerModulus;
    if (b < 0) b += kAdlerModulus;
    return static_cast<uint32_t>(b << 16 | a);
  }
};

// Rows into the image data (the zlib stream of the filtered rows) at the end of `out`.
//
// A row goes out unfiltered, as copies of the row above or of the pixel to its left with
// literals between them; a row that is mostly literals (a photo) goes out Paeth-filtered
// instead. Below an unfiltered row only the pixels that differ from it are looked at: the
// row's checksum is the one above changed by them, and a pixel equal to its neighbour is
// never turned into bytes.
template <bool kAlpha>
class RowDeflater {
 public:
  RowDeflater(size_t width, std::string& out)
      : w_(width),
        stride_(kBytes * width + 1),
        deflater_(out),
        above_in_window_(stride_ <= kWindow),
        line_(stride_),
        previous_(stride_),
        filtered_(stride_) {}

  // The next row; `above` is the row before it (nullptr for the first). False when
  // kAlpha is false and a pixel is not opaque.
  bool Add(const uint32_t* row, const uint32_t* above);
  void Finish() { deflater_.Finish(adler_); }

 private:
  static constexpr size_t kBytes = kAlpha ? 4 : 3;

  const size_t w_;
  const size_t stride_;  // a row in the stream: its filter byte and its pixels
  Deflater deflater_;
  const bool above_in_window_;
  std::vector<unsigned char> line_;      // this row: filter byte, pixel bytes
  std::vector<unsigned char> previous_;  // the row above, unfiltered; zeros above row 0
  std::vector<unsigned char> filtered_;
  uint32_t adler_ = 1;       // of the stream so far
  uint32_t line_adler_ = 1;  // of the last row as sent
  unsigned char last_filter_ = kFilterPaeth;
  bool previous_known_ = true;  // `previous_` holds the row above
};

template <bool kAlpha>
bool RowDeflater<kAlpha>::Add(const uint32_t* row, const uint32_t* above) {
  const size_t w = w_;
  const size_t stride = stride_;
  const uint32_t up = static_cast<uint32_t>(stride);
  const uint32_t left = static_cast<uint32_t>(kBytes);
  Deflater& deflater = deflater_;
  const bool by_change = above != nullptr && last_filter_ == kFilterNone && above_in_window_;
  if (by_change && std::memcmp(row, above, 4 * w) == 0) {
    deflater.Copy(static_cast<uint32_t>(stride), up);
    adler_ =
        static_cast<uint32_t>(adler32_combine(adler_, line_adler_, static_cast<z_off_t>(stride)));
    deflater.EndBlockIfFull();
    return true;
  }
  line_[0] = kFilterNone;
  if (!by_change) {
    for (size_t x = 0; x < w; ++x) {
      if (!kAlpha && !Opaque(row[x])) return false;
    }
    RowBytes<kAlpha>(row, w, line_.data() + 1);
  }

  AdlerChange<kAlpha> change;
  const size_t mark = deflater.Mark();
  size_t literal_pixels = 0;
  size_t x = 0;
  if (by_change && row[0] == above[0]) {
    x = EqualRun(row, above, 0, w);
    deflater.Copy(static_cast<uint32_t>(1 + kBytes * x), up);  // the filter byte too
  } else {
    deflater.Literal(kFilterNone);
  }
  while (x < w) {
    const uint32_t pixel = row[x];
    const bool up_same = by_change && pixel == above[x];
    const bool left_same = x > 0 && pixel == row[x - 1];
    if (!up_same && !left_same) {
      unsigned char bytes[4];
      PixelBytes<kAlpha>(pixel, bytes);
      deflater.Literals(bytes[0], bytes[1], bytes[2]);
      if (kAlpha) deflater.Literal(bytes[3]);
      ++literal_pixels;
      if (by_change) {
        if (!kAlpha && !Opaque(pixel)) return false;
        change.Add(above[x], pixel, x, 1, stride);
      }
      ++x;
      continue;
    }
    const size_t from_up = up_same ? EqualRun(row, above, x, w) : 0;
    const size_t from_left = left_same ? ValueRun(row, pixel, x, w) : 0;
    if (from_up > 0 && from_up >= from_left) {
      deflater.Copy(static_cast<uint32_t>(kBytes * from_up), up);
      x += from_up;
      continue;
    }
    deflater.Copy(static_cast<uint32_t>(kBytes * from_left), left);
    const size_t end = x + from_left;
    if (by_change) {
      if (!kAlpha && !Opaque(pixel)) return false;
      // The pixels above the run, a stretch of one colour at a time.
      for (size_t i = x; i < end;) {
        const size_t same = 1 + ValueRun(above, above[i], i + 1, end);
        if (above[i] != pixel) change.Add(above[i], pixel, i, same, stride);
        i += same;
      }
    }
    x = end;
  }

  if (2 * literal_pixels > w) {
    // Mostly literals (a photo): Paeth-filtered bytes pack better.
    deflater.Rewind(mark);
    if (by_change) RowBytes<kAlpha>(row, w, line_.data() + 1);
    if (!previous_known_) RowBytes<kAlpha>(above, w, previous_.data() + 1);
    filtered_[0] = kFilterPaeth;
    PaethFilter(line_.data() + 1, previous_.data() + 1, stride - 1, kBytes, filtered_.data() + 1);
    deflater.Literal(filtered_[0]);
    size_t i = 1;
    for (; i + 3 <= stride; i += 3) {
      deflater.Literals(filtered_[i], filtered_[i + 1], filtered_[i + 2]);
    }
    for (; i < stride; ++i) deflater.Literal(filtered_[i]);
    line_adler_ = static_cast<uint32_t>(adler32_z(1L, filtered_.data(), stride));
    last_filter_ = kFilterPaeth;
    std::swap(line_, previous_);
    previous_known_ = true;
  } else if (by_change) {
    line_adler_ = change.Apply(line_adler_);
    previous_known_ = false;
  } else {
    line_adler_ = static_cast<uint32_t>(adler32_z(1L, line_.data(), stride));
    last_filter_ = kFilterNone;
    std::swap(line_, previous_);
    previous_known_ = true;
  }
  adler_ =
      static_cast<uint32_t>(adler32_combine(adler_, line_adler_, static_cast<z_off_t>(stride)));
  deflater.EndBlockIfFull();
  return true;
}

}  // namespace

struct PngRowEncoder::Impl {
  int width = 0;
  int height = 0;
  int added = 0;
  bool alpha = false;
  bool failed = false;
  std::string out;
  size_t idat = 0;                 // where the IDAT chunk starts in `out`
  std::vector<uint32_t> last_row;  // the last row added, the row above the next
  std::unique_ptr<RowDeflater<false>> rgb;
  std::unique_ptr<RowDeflater<true>> rgba;
};

PngRowEncoder::PngRowEncoder(int width, int height, bool alpha) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.width = width;
  d.height = height;
  d.alpha = alpha;
  if (width < 1 || height < 1 ||
      4 * static_cast<size_t>(width) + 1 > 0x7FFFFFFFu / static_cast<size_t>(height)) {
    d.failed = true;
    return;
  }
  d.out.assign("\x89PNG\r\n\x1a\n", 8);
  const size_t chunk = OpenChunk(d.out, "IHDR");
  PutU32(d.out, static_cast<uint32_t>(width));
  PutU32(d.out, static_cast<uint32_t>(height));
  const char header[5] = {8, static_cast<char>(alpha ? 6 : 2), 0, 0, 0};  // 8 bits, RGB(A)
  d.out.append(header, 5);
  SealChunk(d.out, chunk);
  d.idat = OpenChunk(d.out, "IDAT");
  d.last_row.resize(static_cast<size_t>(width));
  if (alpha) {
    d.rgba = std::make_unique<RowDeflater<true>>(static_cast<size_t>(width), d.out);
  } else {
    d.rgb = std::make_unique<RowDeflater<false>>(static_cast<size_t>(width), d.out);
  }
}

PngRowEncoder::~PngRowEncoder() = default;

bool PngRowEncoder::AddRows(const unsigned char* first_row, int count, size_t bytes_per_line) {
  Impl& d = *impl_;
  if (d.failed || first_row == nullptr || count < 0 || count > d.height - d.added) {
    d.failed = true;
    return false;
  }
  auto row_at = [&](int i) {
    return reinterpret_cast<const uint32_t*>(first_row + static_cast<size_t>(i) * bytes_per_line);
  };
  for (int i = 0; i < count && !d.failed; ++i) {
    const uint32_t* above = i > 0 ? row_at(i - 1) : (d.added > 0 ? d.last_row.data() : nullptr);
    d.failed = !(d.alpha ? d.rgba->Add(row_at(i), above) : d.rgb->Add(row_at(i), above));
  }
  if (count > 0 && !d.failed) {
    std::memcpy(d.last_row.data(), row_at(count - 1), 4 * static_cast<size_t>(d.width));
    d.added += count;
  }
  return !d.failed;
}

std::string PngRowEncoder::Finish() {
  Impl& d = *impl_;
  if (d.failed || d.added != d.height) return "";
  if (d.alpha) {
    d.rgba->Finish();
  } else {
    d.rgb->Finish();
  }
  SealChunk(d.out, d.idat);
  SealChunk(d.out, OpenChunk(d.out, "IEND"));
  d.failed = true;  // finished: nothing more to add
  return std::move(d.out);
}

std::string EncodePremultipliedArgbPng(const unsigned char* first_row, int width, int height,
                                       size_t bytes_per_line) {
  // RGB unless a pixel turns out not to be opaque; the table always is.
  for (const bool alpha : {false, true}) {
    PngRowEncoder encoder(width, height, alpha);
    if (encoder.AddRows(first_row, height, bytes_per_line)) return encoder.Finish();
  }
  return "";
}

}  // namespace tablebot::platform
