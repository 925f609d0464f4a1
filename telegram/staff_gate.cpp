#include <algorithm>

#include "telegram/staff_sink.h"
#include "telegram/webhook_intake.h"

namespace tablebot::telegram {

namespace {

std::vector<int64_t> Ids(const std::vector<std::string>& texts, int64_t except = 0) {
  std::vector<int64_t> ids;
  for (const std::string& text : texts) {
    const int64_t id = ParseChatId(text);
    if (id != 0 && id != except) ids.push_back(id);
  }
  return ids;
}

bool Holds(const std::vector<int64_t>& ids, int64_t id) {
  return id != 0 && std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

StaffGate::StaffGate(const base::Settings& settings, base::Metrics* metrics)
    : chats_(Ids(settings.admin.chat_ids, ParseChatId(settings.telegram.group_chat_id))),
      staff_(Ids(settings.admin.user_ids)),
      metrics_(metrics) {}

bool StaffGate::IsAdminChat(int64_t chat_id) const { return Holds(chats_, chat_id); }

bool StaffGate::Admits(const UpdateRecord& update) const {
  return !update.is_callback && IsAdminChat(update.chat_id) && Holds(staff_, update.from_id) &&
         !update.from_is_bot && !update.is_forwarded && !update.is_edited &&
         update.message_id != 0 && !update.text.empty();
}

bool PassStaffMessage(const UpdateRecord& update, StaffGate* gate, StaffSink* desk) {
  if (gate == nullptr || desk == nullptr || !gate->IsAdminChat(update.chat_id)) return false;
  if (!gate->Admits(update)) {
    gate->CountDropped();
    return true;
  }
  desk->HandleStaffMessage(StaffMessage{update.chat_id, update.message_id, update.from_id,
                                        update.from_first_name, update.text});
  return true;
}

}  // namespace tablebot::telegram
