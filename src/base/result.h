// Result types for expected failures. An Error carries the user-facing text, the kind of
// failure that callers react to, and, where the failure comes from an outside library or
// service, that one's own number (a MariaDB errno, an HTTP status) for the log and for the
// adapter that maps it to a kind.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tunelark {

// The failures some caller tells apart. One closed list for every subsystem, so two causes can
// never share a value; the database's numbers are mapped to these once, in the store.
enum class ErrorKind {
  kNone,  // nothing to tell apart: the text is all there is
  // store
  kDuplicateKey,
  kDeadlock,
  kLockWaitTimeout,
  kNodeNotReady,      // a Galera node that cannot take statements yet
  kServerGone,        // the server went away before the statement was sent
  kServerLost,        // the connection was lost during the statement
  kConnectionKilled,  // the session was killed while a statement ran
  // The server refuses a new session: as many are open as it (or the user's limit) allows.
  kTooManyConnections,
  // No connection of the pool came free within the borrow time-out (or within the share the
  // borrower's class may hold).
  kPoolTimedOut,
  kOtherConnectionFailure,
  kValueRefused,  // the values themselves: too long, out of range, not valid in the column
  kEmptyQuery,
  kOtherDatabase,
  kLeaseLost,  // a leased job's write after its lease passed to a later take
  // http
  kInsufficientStorage,  // the disk has no room for what is being written
  // platform
  kHttpTimedOut,
  kHttpTooLarge,
  kHttpCancelled,
  kHttpTransport,
  kHttpRedirectRefused,
  kMailTransport,  // the mail service could not be reached
  kMailRefused,    // it answered, but not with a 2xx status
  kSpotifyTooManyRequests,
  // accounts
  kHasherBusy,
  kRefreshTokenUsed,
  kSessionEnded,
  kCredentialChanged,
  kResetTokenGone,
  kUnknownToken,  // an ingest token that names no active account (not a look-up that failed)
  // ingest
  kArtworkBusy,
  // reads
  kBadParameter,  // a request parameter the caller must correct
  // imports
  kImportRunning,    // the user has an import queued or running already
  kImportQueueFull,  // as many imports wait as the runner keeps
  kImportRefused,    // a file the import will not read (a zip bomb); the text names it
  kImportStopped,    // the import was asked to stop
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kNone;
  int code = 0;  // the outside library's or service's own number, 0 when there is none

  // The same failure under another text, for a caller that words it for its own users.
  Error withMessage(std::string text) const { return Error{std::move(text), kind, code}; }
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(state_);
  }

 private:
  std::variant<T, Error> state_;
};

// The outcome of an operation that yields nothing but may fail.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

}  // namespace tunelark
