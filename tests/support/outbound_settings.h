// Outbound budgets for tests whose subject is not the queue: no test reaches them, so each
// message goes alone and at once, in its own request form.
#pragma once

#include "base/settings.h"

namespace tablebot::testing {

inline base::OutboundSettings UnlimitedOutbound() {
  base::OutboundSettings s;
  s.chat_per_minute = 1000000;
  s.chat_burst = 1000000;
  s.overall_per_second = 1000000;
  s.merge_horizon_seconds = 0;
  s.attempts = 3;
  return s;
}

}  // namespace tablebot::testing
