// How a transaction ended, and which server errors leave it safe to run again.
//
// A COMMIT whose connection is lost before its answer arrives may have committed (on a
// cluster, the other nodes may have it although the node in use died). Such an outcome is
// kUnknown: only reading what the transaction wrote, by its unique ledger cause, after
// reconnecting tells which it was; nobody may tell a member "booked" or "not booked" before.
#pragma once

namespace tablebot::store {

enum class CommitOutcome {
  kCommitted,
  kFailed,   // rolled back, or never reached the server: nothing of it was written
  kUnknown,  // the connection was lost during COMMIT
};

// The connection to the server is gone (the server went away, the network, a killed
// session): a transaction open on it was rolled back by the server, unless this happened
// during its COMMIT.
bool ConnectionLostError(unsigned int error);

// The server aborted the transaction whole and running it again may succeed: a deadlock
// or a cluster's certification conflict (1213), a lock wait time-out (1205), a node not
// ready for statements (1047, while it rejoins), or the connection lost before COMMIT.
bool RetryableError(unsigned int error);

}  // namespace tablebot::store
