// The merged forms the outbound queue sends when the group's budget cannot carry one
// message per confirmation (or per refusal): pure text building, no state.
//
// A merged confirmation is one message for one game: the success header and the game,
// then one line per member — a mention of the member, the stakes of all that member's
// merged bookings and the balance after the last of them. Merged refusals are one member's
// refusal texts of one game, one after the other.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "telegram/outbound_message.h"

namespace tablebot::telegram {

// Telegram's limit on one message's text, in UTF-16 code units.
inline constexpr size_t kMaxMessageUnits = 4096;

// UTF-16 code units of a UTF-8 text (four-byte sequences count two).
size_t Utf16Units(std::string_view utf8);

// The readable (not yet URL-encoded) HTML text of a merged confirmation of `game`.
// `messages` are confirmations of that game in queue order.
std::string MergedConfirmationText(const std::string& game,
                                   const std::vector<const OutboundMessage*>& messages);

// The readable text of one member's merged refusals, in queue order.
std::string MergedRefusalText(const std::vector<const OutboundMessage*>& messages);

}  // namespace tablebot::telegram
