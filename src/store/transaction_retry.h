// Runs a unit of work in a transaction and repeats it when the database reports a conflict
// with a concurrent transaction: a deadlock (which is also how Galera reports a failed
// certification against another node's commit), a lock wait time-out, or a duplicate key
// (two requests creating the same catalogue row at once; the repeat then finds the other's
// row), when a Galera node is briefly out of the primary component, and when the connection
// is lost. A connection lost during the commit leaves the outcome
// open; when the work named a commit witness, the outcome is read back on a new connection.
// Stateless; safe from any thread. Each call uses one pooled connection at a time, two while
// it reads a lost commit's outcome.
#pragma once

#include <functional>
#include <optional>

#include "base/result.h"
#include "store/database.h"
#include "store/lease_fence.h"

namespace tunelark::store {

inline constexpr int kTransactionAttempts = 5;

// True for the errors after which running the whole transaction again may succeed.
bool isRetryableError(const Error& error);
// True when the connection to the server was lost, or the session killed.
bool isLostConnection(const Error& error);

// Whether a transaction whose commit lost its connection committed, read with its witness on
// a new connection of `db`: true or false, or the error when that cannot be told.
Result<bool> readCommitOutcome(Database& db, const Transaction::CommitWitness& witness);

enum class TransactionStep { kBegin, kWork, kCommit };

struct [[nodiscard]] TransactionOutcome {
  Status status;
  // Where the last attempt failed; meaningful only when status is not ok.
  TransactionStep failedStep = TransactionStep::kWork;
  int attempts = 0;
  // The connection was lost during the commit and the witness showed that the commit had
  // happened; status is then ok.
  bool commitConfirmed = false;
  // The connection was lost during the commit and its witness could not be read either: the
  // work may or may not be stored. The witness, so that the caller can read it later, when
  // the server answers again; status then carries the commit's error.
  std::optional<Transaction::CommitWitness> unknownCommit;

  bool ok() const { return status.ok(); }
};

// Begins a transaction, runs `work` in it and commits. When `work` or the commit fails with
// a retryable error (the Error's code is kept), the transaction is rolled back and the whole
// sequence runs again, after a short random pause, up to `attempts` times in all. So does
// `work` whose transaction lost its connection at any statement, whatever error `work` made
// of that (the server rolled that transaction back), and a begin that lost its session.
//
// When the connection is lost during the commit, the transaction may or may not have
// committed. If `work` named a commit witness (Transaction::setCommitWitness), the witness is
// read on a new connection, with a locking read that waits until the old session's
// transaction has ended: committed gives success (commitConfirmed), not committed runs the
// whole sequence again like any lost connection. When the witness cannot be read, or there
// is none, the outcome carries the commit's error (step kCommit) and nothing is repeated;
// with a witness that could not be read, the outcome also carries it (unknownCommit).
//
// Any other failure ends at once: the transaction is rolled back and the outcome carries the
// error unchanged, with the step that failed. `work` must therefore be safe to run more than
// once, with side effects outside the database left until the outcome is known.
TransactionOutcome withTransactionRetry(Database& db,
                                        const std::function<Status(Transaction&)>& work,
                                        int attempts = kTransactionAttempts);

// The same, with `settle` run after each attempt's work and commit have ended, whatever their
// outcome, before anything waits for a connection again (the next attempt's begin, the read
// of a witness): a caller that holds another pooled resource across the commit gives it back
// there, so that it never holds one while it waits for the other.
TransactionOutcome withTransactionRetry(Database& db,
                                        const std::function<Status(Transaction&)>& work,
                                        const std::function<void()>& settle,
                                        int attempts = kTransactionAttempts);

// The same for a write of a leased job: each attempt's transaction checks `fence` before its
// commit (Database::begin(fence)). A fence that no longer holds fails the outcome at once
// (kind kLeaseLost, step kCommit), with nothing stored; a conflict of the check with a take
// on another Galera node is a deadlock and is retried like one, and the retry then finds the
// lease gone.
TransactionOutcome withTransactionRetry(Database& db, const LeaseFence& fence,
                                        const std::function<Status(Transaction&)>& work,
                                        int attempts = kTransactionAttempts);

// One statement that a leased job used to run on its own (autocommit): under a lease, in a
// transaction of its own that checks `fence` before its commit, repeated as
// withTransactionRetry repeats it, so the statement must be safe to run again; without a
// lease, as db.query. Returns the statement's result, or the error of the statement, of the
// fence (kLeaseLost) or of the commit.
Result<QueryResult> fencedQuery(Database& db, const LeaseFence& fence, std::string_view sql,
                                std::span<const SqlParam> params = {});
inline Result<QueryResult> fencedQuery(Database& db, const LeaseFence& fence, std::string_view sql,
                                       std::initializer_list<SqlParam> params) {
  return fencedQuery(db, fence, sql, std::span<const SqlParam>(params.begin(), params.size()));
}

}  // namespace tunelark::store
