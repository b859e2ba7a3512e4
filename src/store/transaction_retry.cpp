#include "store/transaction_retry.h"

#include <chrono>
#include <random>
#include <thread>

namespace tunelark::store {

namespace {

// Transactions that collided tend to collide again when they restart in step; a random
// pause that grows with the attempt spreads them out. Bounded so that a request never
// waits long in total.
void pauseBeforeAttempt(int attempt) {
  thread_local std::minstd_rand generator{std::random_device{}()};
  int ceilingMs = std::min(2 << attempt, 50);
  std::uniform_int_distribution<int> pause(1, ceilingMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(pause(generator)));
}

}  // namespace

bool isRetryableError(const Error& error) {
  return error.code == kErrorDeadlock || error.code == kErrorLockWaitTimeout ||
         error.code == kErrorDuplicateKey;
}

bool isLostConnection(const Error& error) {
  return error.code == kErrorServerGone || error.code == kErrorServerLost;
}

TransactionOutcome withTransactionRetry(Database& db,
                                        const std::function<Status(Transaction&)>& work,
                                        int attempts) {
  TransactionOutcome outcome;
  for (int attempt = 1; attempt <= std::max(attempts, 1); ++attempt) {
    if (attempt > 1) pauseBeforeAttempt(attempt - 1);
    outcome.attempts = attempt;

    auto tx = db.begin();
    if (!tx) {
      outcome.status = tx.error();
      outcome.failedStep = TransactionStep::kBegin;
      return outcome;
    }
    Status done = work(*tx);
    if (!done) {
      tx->rollback();
      outcome.status = done;
      outcome.failedStep = TransactionStep::kWork;
      // A connection lost before the commit took its transaction with it, so the work can
      // run again on a new one. A connection lost during the commit is not retried: the
      // commit may have happened.
      if (isRetryableError(done.error()) || isLostConnection(done.error())) continue;
      return outcome;
    }
    Status committed = tx->commit();
    if (!committed) {
      outcome.status = committed;
      outcome.failedStep = TransactionStep::kCommit;
      if (isRetryableError(committed.error())) continue;
      return outcome;
    }
    outcome.status = Status();
    return outcome;
  }
  return outcome;
}

}  // namespace tunelark::store
