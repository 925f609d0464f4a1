// Message texts and the configuration row: what the host prepares before any service runs.
//
// PrepareMessageTexts runs once, on the window thread, before other threads start.
// LoadConfiguration runs on the window thread when the operator connects the database;
// it replaces each shared value whole, so threads already running see either the old or
// the new value.
#pragma once

#include <string>

#include "base/operator_log.h"
#include "base/settings.h"
#include "base/shared_state.h"
#include "store/catalogue.h"
#include "store/database.h"

namespace tablebot::host {

// The inline keyboard of the betting-open announcement until the configuration row
// replaces it, as readable JSON: the four buttons with the live-stream and deposit-group
// links of the settings (each button's members written `"key": value`, ", " between them,
// no other spaces).
std::string DefaultInlineKeyboardJson(const MediaSettings& media);

// Sets the betting-closed and wait-over flags and the URL-encoded text fragments: the
// betting prompt, the encoded refusals, the default inline keyboard and the confirmation
// line heads; keeps the readable refusals that are encoded per message.
void PrepareMessageTexts(SharedState& state, const Settings& settings);

// Connects the pool and reads the pz_info row into the shared state: keyboards, limits,
// contacts and the feed's address and token. False, with one log line naming the
// server, when no connection could be made; true otherwise, also when the row could not
// be read (the values then keep what they held).
bool LoadConfiguration(store::Database& db, store::Catalogue& catalogue, SharedState& state,
                       const Settings& settings, OperatorLog& log);

}  // namespace tablebot::host
