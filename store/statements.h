// Statement texts that more than one of the catalogue's files runs. Every value is a `?`;
// the texts are fixed, so each connection prepares each of them once. Internal to store/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/outcome.h"

namespace tablebot::store::statements {

// A write's outcome without its count of rows.
inline base::Status Done(const base::Outcome<uint64_t>& written) {
  if (!written) return written.error();
  return base::Ok();
}

// Statements over several rows come in these sizes only, largest first: a connection then
// prepares at most three texts of each kind, however many rows there are.
inline constexpr size_t kChunkSizes[] = {16, 4, 1};

// Calls `run(first, size)` over rows [0, rows) in chunks of the fixed `sizes` (largest
// first, ending in 1); the first failed call's error.
template <typename Run>
base::Status ForEachChunk(size_t rows, Run&& run, std::span<const size_t> sizes = kChunkSizes) {
  size_t at = 0;
  for (size_t size : sizes) {
    for (; rows - at >= size; at += size) {
      if (base::Status done = run(at, size); !done) return done;
    }
  }
  return base::Ok();
}

inline constexpr std::string_view kReadGame =
    "SELECT state, result_codes, lucky_six_three_cards, z1, z2, z3, x1, x2, x3 FROM game "
    "WHERE ju=? ORDER BY id LIMIT 1";
// Read inside a booking transaction: the shared lock makes a closing or result statement
// on the game wait for the booking, and the booking wait for one in flight.
inline constexpr std::string_view kGameStateForBooking =
    "SELECT state FROM game WHERE ju=? ORDER BY id LIMIT 1 LOCK IN SHARE MODE";
// zhuangtai of a bet not yet listed in a result table.
inline constexpr std::string_view kBetNotListed = "0";
inline constexpr std::string_view kReadBalance = "SELECT yue FROM user WHERE userid=?";
inline constexpr std::string_view kCredit = "UPDATE user SET yue=yue+? WHERE userid=?";
// userid, name, game, side, stake, odds, zhuangtai.
inline constexpr std::string_view kInsertBet =
    "INSERT INTO play (userid, name, ju, fangwei, jine, time, peilv, zhuangtai) "
    "VALUES (?, ?, ?, ?, ?, now(), ?, ?)";
// The bet's row is marked paid (or refunded): also for a member without an account, who
// gets no ledger row.
inline constexpr std::string_view kBetPaid =
    "SELECT 1 AS paid FROM play WHERE id=? AND peifu IS NOT NULL";
// A ledger row of this cause exists: the stake of a delivery was booked ("stake:<key>").
inline constexpr std::string_view kCauseBooked = "SELECT 1 AS booked FROM ledger WHERE cause=?";
// userid, amount, kind, cause, game, note.
inline constexpr std::string_view kInsertLedger =
    "INSERT INTO ledger (userid, amount, kind, cause, ju, note, time) "
    "VALUES (?, ?, ?, ?, ?, ?, now())";

// A confirmation kept with its booking (store/answer_outbox.h): cause, group, fence, kind,
// form, game, member, name, reply_to, text, merge text, balance.
inline constexpr std::string_view kInsertAnswer =
    "INSERT INTO answer_outbox (cause, group_chat, fence, kind, form, ju, userid, name, "
    "reply_to, body, merge_text, balance, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, now(3))";

}  // namespace tablebot::store::statements
