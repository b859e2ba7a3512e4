#include "store/transaction_retry.h"

#include <chrono>
#include <random>
#include <thread>

#include "base/log.h"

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

// Reading a lost commit's outcome needs the database back; a few tries spread over about a
// second ride out a kill storm or a short restart without holding the caller for long.
constexpr std::chrono::milliseconds kOutcomePauses[] = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(100), std::chrono::milliseconds(300),
    std::chrono::milliseconds(600)};

}  // namespace

Result<bool> readCommitOutcome(Database& db, const Transaction::CommitWitness& witness) {
  Error last{"commit outcome unknown"};
  for (auto pause : kOutcomePauses) {
    std::this_thread::sleep_for(pause);
    // A plain read could run while the old session still finishes its commit (or its
    // rollback) and see nothing. A locking read of the witness row waits for the lock that
    // an unfinished transaction holds on its own new row, so it answers only once that
    // transaction has ended either way. It needs a transaction of its own to lock in.
    auto tx = db.begin();
    if (!tx) {
      last = tx.error();
      continue;
    }
    auto counted = tx->query(witness.sql + " LOCK IN SHARE MODE", witness.params);
    tx->rollback();
    if (!counted) {
      last = counted.error();
      continue;
    }
    if (counted->rows.empty() || counted->rows[0].values.empty()) {
      return Error{"commit witness gave no count"};
    }
    return counted->rows[0].text(0) != "0";
  }
  return last;
}

bool isRetryableError(const Error& error) {
  // Galera reports a transaction that lost certification against another node's commit as
  // a deadlock, at the statement or at the commit; either way nothing of it was stored.
  return error.kind == ErrorKind::kDeadlock || error.kind == ErrorKind::kLockWaitTimeout ||
         error.kind == ErrorKind::kDuplicateKey || error.kind == ErrorKind::kNodeNotReady;
}

bool isLostConnection(const Error& error) {
  return error.kind == ErrorKind::kServerGone || error.kind == ErrorKind::kServerLost ||
         error.kind == ErrorKind::kConnectionKilled;
}

namespace {

TransactionOutcome retried(Database& db, const LeaseFence& fence,
                           const std::function<Status(Transaction&)>& work,
                           const std::function<void()>& settle, int attempts) {
  TransactionOutcome outcome;
  for (int attempt = 1; attempt <= std::max(attempts, 1); ++attempt) {
    if (attempt > 1) pauseBeforeAttempt(attempt - 1);
    outcome.attempts = attempt;

    auto tx = db.begin(fence);
    if (!tx) {
      outcome.status = tx.error();
      outcome.failedStep = TransactionStep::kBegin;
      // begin() already tried a second session; a third lost one is a kill storm or a
      // restart, which the next attempt's pause may ride out. A server that refuses
      // connections fails with another error and ends here.
      if (isLostConnection(tx.error())) continue;
      return outcome;
    }
    Status done = work(*tx);
    if (!done) {
      bool lost = tx->connectionLost();
      tx->rollback();
      settle();
      outcome.status = done;
      outcome.failedStep = TransactionStep::kWork;
      // A connection lost before the commit took its transaction with it, so the work can
      // run again on a new one. The transaction knows it was lost even when the work turned
      // the failure into a text of its own (a look-up that failed, say).
      if (lost || isRetryableError(done.error()) || isLostConnection(done.error())) continue;
      return outcome;
    }
    // Work that ignored a failure of its own cannot have stored anything once the
    // connection was gone: the server rolled it all back.
    if (tx->connectionLost()) {
      settle();
      outcome.status = databaseError("transaction lost its connection", kErrorServerLost);
      outcome.failedStep = TransactionStep::kWork;
      continue;
    }
    Status committed = tx->commit();
    settle();
    if (!committed) {
      outcome.status = committed;
      outcome.failedStep = TransactionStep::kCommit;
      if (isRetryableError(committed.error())) continue;
      if (tx->connectionLost() && tx->commitWitness()) {
        auto happened = readCommitOutcome(db, *tx->commitWitness());
        if (!happened) {
          logf("Commit outcome unknown: {}; witness read failed: {}", committed.error().message,
               happened.error().message);
          outcome.unknownCommit = *tx->commitWitness();
          return outcome;
        }
        if (*happened) {
          outcome.status = Status();
          outcome.commitConfirmed = true;
          return outcome;
        }
        continue;
      }
      return outcome;
    }
    outcome.status = Status();
    return outcome;
  }
  return outcome;
}

}  // namespace

TransactionOutcome withTransactionRetry(Database& db,
                                        const std::function<Status(Transaction&)>& work,
                                        int attempts) {
  return retried(
      db, LeaseFence::none(), work, [] {}, attempts);
}

TransactionOutcome withTransactionRetry(Database& db,
                                        const std::function<Status(Transaction&)>& work,
                                        const std::function<void()>& settle, int attempts) {
  return retried(db, LeaseFence::none(), work, settle, attempts);
}

TransactionOutcome withTransactionRetry(Database& db, const LeaseFence& fence,
                                        const std::function<Status(Transaction&)>& work,
                                        int attempts) {
  return retried(
      db, fence, work, [] {}, attempts);
}

Result<QueryResult> fencedQuery(Database& db, const LeaseFence& fence, std::string_view sql,
                                std::span<const SqlParam> params) {
  if (!fence.leased()) return db.query(sql, params);
  QueryResult result;
  auto outcome = retried(
      db, fence,
      [&](Transaction& tx) -> Status {
        auto done = tx.query(sql, params);
        if (!done) return done.error();
        result = std::move(*done);
        return {};
      },
      [] {}, kTransactionAttempts);
  if (!outcome.ok()) return outcome.status.error();
  return result;
}

}  // namespace tunelark::store
