// The one place that knows MariaDB's error numbers: each is mapped to the ErrorKind that the
// retry, the lost-commit check and the look-ups decide on.
#include <errmsg.h>
#include <mysqld_error.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "store/connection.h"
#include "store/database.h"

namespace tunelark::store {
namespace {

// MariaDB reports a killed session as ER_CONNECTION_KILLED, MySQL as 4031 after an idle
// time-out.
constexpr unsigned int kErrorClientInteractionTimeout = 4031;

// "WSREP has not yet prepared node for application use", "WSREP not ready", "Not connected to
// Primary Component": the texts of a Galera node outside the primary component.
bool isNodeNotReadyText(std::string_view message) {
  auto holds = [message](std::string_view word) {
    return std::search(message.begin(), message.end(), word.begin(), word.end(),
                       [](char a, char b) {
                         return std::tolower(static_cast<unsigned char>(a)) ==
                                std::tolower(static_cast<unsigned char>(b));
                       }) != message.end();
  };
  return holds("wsrep") || holds("primary component");
}

}  // namespace

ErrorKind databaseErrorKind(unsigned int number) {
  switch (number) {
    case 0:
      return ErrorKind::kNone;
    case ER_DUP_ENTRY:
      return ErrorKind::kDuplicateKey;
    case ER_LOCK_DEADLOCK:
      return ErrorKind::kDeadlock;
    case ER_LOCK_WAIT_TIMEOUT:
      return ErrorKind::kLockWaitTimeout;
    case kErrorNodeNotReady:
      return ErrorKind::kNodeNotReady;
    // max_connections, the global max_user_connections, and a user's own resource limits
    // (MAX_USER_CONNECTIONS; the hourly ones, which also refuse at the login).
    case ER_CON_COUNT_ERROR:
    case ER_TOO_MANY_USER_CONNECTIONS:
    case ER_USER_LIMIT_REACHED:
      return ErrorKind::kTooManyConnections;
    case CR_SERVER_GONE_ERROR:
      return ErrorKind::kServerGone;
    case CR_SERVER_LOST:
      return ErrorKind::kServerLost;
    case ER_CONNECTION_KILLED:
      return ErrorKind::kConnectionKilled;
    case ER_SERVER_SHUTDOWN:
    case kErrorClientInteractionTimeout:
      return ErrorKind::kOtherConnectionFailure;
    case ER_BAD_NULL_ERROR:
    case ER_WARN_DATA_OUT_OF_RANGE:
    case WARN_DATA_TRUNCATED:
    case ER_TRUNCATED_WRONG_VALUE:
    case ER_TRUNCATED_WRONG_VALUE_FOR_FIELD:
    case ER_DATA_TOO_LONG:
    case ER_CONSTRAINT_FAILED:
      return ErrorKind::kValueRefused;
    case ER_EMPTY_QUERY:
      return ErrorKind::kEmptyQuery;
    default:
      if (number >= CR_MIN_ERROR && number <= CR_MAX_ERROR) {
        return ErrorKind::kOtherConnectionFailure;
      }
      return ErrorKind::kOtherDatabase;
  }
}

bool isDatabaseError(const Error& error) {
  switch (error.kind) {
    case ErrorKind::kDuplicateKey:
    case ErrorKind::kDeadlock:
    case ErrorKind::kLockWaitTimeout:
    case ErrorKind::kNodeNotReady:
    case ErrorKind::kServerGone:
    case ErrorKind::kServerLost:
    case ErrorKind::kConnectionKilled:
    case ErrorKind::kTooManyConnections:
    case ErrorKind::kPoolTimedOut:
    case ErrorKind::kOtherConnectionFailure:
    case ErrorKind::kValueRefused:
    case ErrorKind::kEmptyQuery:
    case ErrorKind::kOtherDatabase:
      return true;
    default:
      return false;
  }
}

Error databaseError(std::string message, unsigned int number) {
  ErrorKind kind = databaseErrorKind(number);
  // The number is ER_UNKNOWN_COM_ERROR, which a server without Galera gives for a command it
  // does not know: a fault of ours that no repeat cures. Galera words its own use of it.
  if (kind == ErrorKind::kNodeNotReady && !isNodeNotReadyText(message)) {
    kind = ErrorKind::kOtherDatabase;
  }
  return Error{std::move(message), kind, static_cast<int>(number)};
}

namespace detail {

bool isConnectionError(const Error& error) {
  switch (error.kind) {
    case ErrorKind::kServerGone:
    case ErrorKind::kServerLost:
    case ErrorKind::kConnectionKilled:
    case ErrorKind::kOtherConnectionFailure:
      return true;
    default:
      return false;
  }
}

}  // namespace detail
}  // namespace tunelark::store
