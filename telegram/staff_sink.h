// Where the intake hands a staff member's message from the admin chat, and the gate that
// decides which messages are one. The staff desk (betting/staff_desk.h) implements the sink.
//
// A message counts only when it comes from one of the staff's user ids, in one of the
// admin chats, is neither forwarded nor an edit, and is not from a bot. Anything else from
// an admin chat is dropped without an answer (and counted); the members' group is never an
// admin chat, so a staff member's words there are a member's chat like any other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/metrics.h"
#include "base/settings.h"
#include "telegram/update_record.h"

namespace tablebot::telegram {

// One staff member's message as the intake took it.
struct StaffMessage {
  int64_t chat_id = 0;
  int32_t message_id = 0;
  int64_t staff_id = 0;
  std::string staff_name;
  std::string text;
};

class StaffSink {
 public:
  virtual ~StaffSink() = default;
  // Must return quickly (the webhook answers Telegram afterwards): the work is queued.
  virtual void HandleStaffMessage(const StaffMessage& message) = 0;
};

class StaffGate {
 public:
  // Ids that are not decimal integers are left out; the group's own chat never counts as
  // an admin chat.
  // `metrics`, when given, counts the messages dropped.
  explicit StaffGate(const base::Settings& settings, base::Metrics* metrics = nullptr);

  bool IsAdminChat(int64_t chat_id) const;
  // The update is a staff member's message to hand to the desk.
  bool Admits(const UpdateRecord& update) const;
  // Dropped from an admin chat (not staff, forwarded, edited, a bot).
  void CountDropped() {
    if (metrics_ != nullptr) metrics_->StaffMessageDropped();
  }

 private:
  std::vector<int64_t> chats_;
  std::vector<int64_t> staff_;
  base::Metrics* const metrics_;
};

// Hands the update to `desk` when it comes from an admin chat (true: the intake is done
// with it, handed or dropped); false when it is not an admin chat's.
bool PassStaffMessage(const UpdateRecord& update, StaffGate* gate, StaffSink* desk);

}  // namespace tablebot::telegram
