#include "core/result_codes.h"

#include <optional>

#include "core/sides.h"

namespace tablebot::core {

std::vector<std::string> ResultCodes(const std::string& result) {
  std::vector<std::string> codes;
  size_t from = 0;
  while (from <= result.size()) {
    size_t comma = result.find(',', from);
    if (comma == std::string::npos) comma = result.size();
    codes.push_back(result.substr(from, comma - from));
    from = comma + 1;
  }
  return codes;
}

std::string ContradictionIn(const std::vector<std::string>& codes) {
  bool seen[kSides.size()] = {};
  for (const std::string& code : codes) {
    if (const std::optional<Side> side = SideOfResultCode(code)) {
      seen[static_cast<size_t>(*side)] = true;
    }
  }
  auto has = [&](Side side) { return seen[static_cast<size_t>(side)]; };
  const int outcomes = has(Side::kBanker) + has(Side::kPlayer) + has(Side::kTie);
  if (outcomes > 1) return "more than one of banker, player and tie";
  if (has(Side::kLuckySix) && !has(Side::kBanker)) return "lucky 6 without a banker win";
  return "";
}

}  // namespace tablebot::core
