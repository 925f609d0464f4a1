#include "core/sides.h"

namespace tablebot::core {

namespace {

constexpr std::array<Side, 1> kBanker = {Side::kBanker};
constexpr std::array<Side, 1> kPlayer = {Side::kPlayer};
constexpr std::array<Side, 1> kTie = {Side::kTie};
constexpr std::array<Side, 1> kBankerPair = {Side::kBankerPair};
constexpr std::array<Side, 1> kPlayerPair = {Side::kPlayerPair};
constexpr std::array<Side, 1> kLuckySix = {Side::kLuckySix};
constexpr std::array<Side, 2> kBothPairs = {Side::kBankerPair, Side::kPlayerPair};
constexpr std::array<Side, 3> kSanbao = {Side::kBankerPair, Side::kPlayerPair, Side::kTie};

struct TokenSides {
  std::string_view token;
  std::span<const Side> sides;
};

constexpr std::array<TokenSides, 15> kTokenTable = {{
    {"z", kBanker},
    {"x", kPlayer},
    {"l", kLuckySix},
    {"h", kTie},
    {"d", kBothPairs},
    {"庄", kBanker},
    {"闲", kPlayer},
    {"和", kTie},
    {"对子", kBothPairs},
    {"zd", kBankerPair},
    {"xd", kPlayerPair},
    {"sb", kSanbao},
    {"庄对", kBankerPair},
    {"闲对", kPlayerPair},
    {"三宝", kSanbao},
}};

constexpr bool SideTableInEnumOrder() {
  for (size_t i = 0; i < kSides.size(); ++i) {
    if (kSides[i].side != static_cast<Side>(i)) return false;
  }
  return true;
}
static_assert(SideTableInEnumOrder(), "InfoOf indexes kSides by the enum value");

}  // namespace

const SideInfo& InfoOf(Side side) { return kSides[static_cast<size_t>(side)]; }

std::span<const Side> SidesOfToken(std::string_view token) {
  for (const auto& entry : kTokenTable) {
    if (entry.token == token) return entry.sides;
  }
  return {};
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<Side> SideOfFangwei(std::string_view fangwei) {
  for (const auto& info : kSides) {
    if (info.fangwei == fangwei) return info.side;
  }
  return std::nullopt;
}

std::optional<Side> SideOfResultCode(std::string_view code) {
  for (const auto& info : kSides) {
    if (info.result_code == code) return info.side;
  }
  return std::nullopt;
}

std::optional<Side> SideOfResultName(std::string_view name) {
  for (const auto& info : kSides) {
    if (info.result_name == name) return info.side;
  }
  return std::nullopt;
}

}  // namespace tablebot::core
