// Runs a unit of work in a transaction and repeats it when the database reports a conflict
// with a concurrent transaction: a deadlock, a lock wait time-out, or a duplicate key (two
// requests creating the same catalogue row at once; the repeat then finds the other's row).
// Stateless; safe from any thread. Each call uses one pooled connection at a time.
#pragma once

#include <functional>

#include "base/result.h"
#include "store/database.h"

namespace tunelark::store {

inline constexpr int kTransactionAttempts = 5;

// True for the errors after which running the whole transaction again may succeed.
bool isRetryableError(const Error& error);
// True when the connection to the server was lost.
bool isLostConnection(const Error& error);

enum class TransactionStep { kBegin, kWork, kCommit };

struct [[nodiscard]] TransactionOutcome {
  Status status;
  // Where the last attempt failed; meaningful only when status is not ok.
  TransactionStep failedStep = TransactionStep::kWork;
  int attempts = 0;

  bool ok() const { return status.ok(); }
};

// Begins a transaction, runs `work` in it and commits. When `work` or the commit fails with
// a retryable error (the Error's code is kept), the transaction is rolled back and the whole
// sequence runs again, after a short random pause, up to `attempts` times in all. So does
// `work` that lost its connection: the server rolled that transaction back. Any other
// failure ends at once: the transaction is rolled back and the outcome carries the error
// unchanged, with the step that failed. `work` must therefore be safe to run more than once,
// with side effects outside the database left until the outcome is known.
TransactionOutcome withTransactionRetry(Database& db,
                                        const std::function<Status(Transaction&)>& work,
                                        int attempts = kTransactionAttempts);

}  // namespace tunelark::store
