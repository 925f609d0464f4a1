// Members type anything into the group: the grammar and the item checks must give items
// or a refusal for any byte string, never a crash or undefined behaviour, and every
// accepted stake must lie within the limits the checks enforce.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/table_limits.h"
#include "betting/bet_grammar.h"

namespace base = tablebot::base;
namespace betting = tablebot::betting;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto items = betting::ParseBetItems(text);
  for (const betting::HeldMainSides held :
       {betting::HeldMainSides{}, betting::HeldMainSides{true, false}}) {
    const betting::ItemVerdict verdict = betting::CheckItems(items, held, base::TableLimits{});
    if (verdict.refusal) continue;
    for (const betting::PlacedStake& stake : verdict.stakes) {
      if (stake.stake < 100 || stake.stake > 50000) std::abort();
    }
  }
  return 0;
}
