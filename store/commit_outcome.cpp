#include "store/commit_outcome.h"

#include <errmsg.h>
#include <mysqld_error.h>

namespace tablebot::store {

bool ConnectionLostError(unsigned int error) {
  switch (error) {
    case CR_SERVER_GONE_ERROR:  // 2006
    case CR_SERVER_LOST:        // 2013
    case CR_CONNECTION_ERROR:   // 2002
    case CR_CONN_HOST_ERROR:    // 2003
    case ER_CONNECTION_KILLED:  // 1927
    case ER_SERVER_SHUTDOWN:    // 1053
      return true;
    default:
      return false;
  }
}

bool RetryableError(unsigned int error) {
  switch (error) {
    case ER_LOCK_DEADLOCK:      // 1213
    case ER_LOCK_WAIT_TIMEOUT:  // 1205
    case ER_UNKNOWN_COM_ERROR:  // 1047: WSREP has not yet prepared node for application use
      return true;
    default:
      return ConnectionLostError(error);
  }
}

}  // namespace tablebot::store
