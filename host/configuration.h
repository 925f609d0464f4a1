// The table configuration: what the host installs before any service runs, and what it
// loads from the configuration row when the operator connects the database.
//
// PrepareRuntimeState runs once, on the operator's thread, before other threads start.
// LoadConfiguration runs on the operator's thread when the operator connects the database;
// it replaces the configuration snapshot whole, so threads already running see either the
// old or the new one.
#pragma once

#include <string>

#include "base/operator_log.h"
#include "base/outcome.h"
#include "base/runtime_state.h"
#include "base/settings.h"
#include "store/catalogue.h"
#include "store/database.h"

namespace tablebot::host {

using base::OperatorLog;
using base::RuntimeState;
using base::Settings;

// The inline keyboard of the betting-open announcement until the configuration row
// replaces it, as readable JSON: the four buttons with the live-stream and deposit-group
// links of the settings (each button's members written `"key": value`, ", " between them,
// no other spaces).
std::string DefaultInlineKeyboardJson(const base::MediaSettings& media);

// Betting closed, the first betting open not waiting for the live-video signal, and the
// configuration before any row is loaded: the default inline keyboard (encoded) and the
// balance refusal without a contact.
void PrepareRuntimeState(RuntimeState& state, const Settings& settings);

// The configuration snapshot made from a row: keyboards encoded as the requests need
// them, the contact placed in the balance refusal. Values a row does not have keep what
// `previous` held when the row could not be read (`row` empty).
base::TableConfig ConfigFromRow(const std::optional<store::TableConfigRow>& row,
                                const base::TableConfig& previous);

// Connects the pool and reads the pz_info row into the configuration snapshot. The error
// when no connection could be made (the server and its message; also logged) or the
// schema could not be brought to this program's version; ok otherwise, also when the row
// could not be read (the values then keep what they held).
// `schema_behind`, when given, is set when the schema could not be brought to this
// program's version and still differs from it (a database user that may not change
// tables): only `tablebot --migrate` by a user who may helps, so trying again cannot.
base::Status LoadConfiguration(store::Database& db, store::Catalogue& catalogue,
                               RuntimeState& state, const Settings& settings, OperatorLog& log,
                               bool* schema_behind = nullptr);

}  // namespace tablebot::host
