#include "settlement/settlement_retry.h"

namespace tablebot::settlement {

SettlementRetry::SettlementRetry(Settlement& settlement, std::chrono::milliseconds interval)
    : settlement_(settlement),
      worker_(interval, [this](std::stop_token) { settlement_.ResumeSettlements(); }) {}

SettlementRetry::~SettlementRetry() { Stop(); }

void SettlementRetry::Start() { worker_.Start(); }

void SettlementRetry::Stop() { worker_.Stop(); }

}  // namespace tablebot::settlement
