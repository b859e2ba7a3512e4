#include "ingest/ingress.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <variant>

#include "base/log.h"
#include "base/metrics.h"
#include "http/responses.h"
#include "ingest/jellyfin.h"
#include "ingest/multiscrobbler.h"
#include "ingest/now_playing.h"
#include "ingest/scrobbles.h"
#include "store/transaction_retry.h"

namespace tunelark::ingest {
namespace {

constexpr std::string_view kIngressPrefix = "/api/v1/ingress/";
// How long a claimed key stands for a listen whose transaction is still running. Far beyond
// any transaction with its repeats. A resend that finds a claim older than kClaimWait goes on
// to the database, whose same-play rule keeps a listen from being stored twice.
constexpr std::chrono::seconds kClaimLifetime{60};
// A claim whose listen's commit had no known outcome holds this prefix and the UUID of the
// listen's row instead of "1", until a resend reads whether that row exists.
constexpr std::string_view kUnknownCommit = "unknown commit:";
// The value of a claim whose send is still under way; a stored listen's key holds "1". Once
// the send has written its row, the claim names that row, so that a resend can tell whether a
// send that never finished (its process killed after the commit, say) stored the listen.
constexpr std::string_view kClaimed = "claimed";
constexpr std::string_view kClaimedRow = "claimed:";
// How long a send waits for another send of the same listen to finish, and how often it looks.
constexpr std::chrono::seconds kClaimWait{5};
constexpr std::chrono::milliseconds kClaimPoll{20};

enum class Resolution { kStored, kNotStored, kUnknown };

// Whether the row named by a claim of unknown outcome was stored, read on a new connection.
Resolution resolveUnknownCommit(store::Database& db, std::string_view rowUuid) {
  auto stored = store::readCommitOutcome(db, scrobbleWitness(std::string(rowUuid)));
  if (!stored) {
    logf("Commit outcome still unknown: {}", stored.error().message);
    return Resolution::kUnknown;
  }
  return *stored ? Resolution::kStored : Resolution::kNotStored;
}

// The UUID a witness names: its one text parameter.
std::string witnessRow(const store::Transaction::CommitWitness& witness) {
  if (witness.params.size() != 1) return "";
  const auto* text = std::get_if<std::string>(&witness.params[0]);
  return text != nullptr ? *text : "";
}

// The path with the first occurrence of the ingress prefix removed.
std::string ingressType(std::string_view path) {
  std::string type(path);
  if (size_t at = type.find(kIngressPrefix); at != std::string::npos) {
    type.erase(at, kIngressPrefix.size());
  }
  return type;
}

struct ClaimOutcome {
  store::Cache::Claim claim = store::Cache::Claim::kFailed;
  // The listen is stored already, by an earlier send.
  bool repeat = false;
  // Set when the send is answered without a transaction.
  std::optional<http::Response> answer;
};

// Claims the key of a listen before its transaction. A key held by a send still under way is
// waited for, a while: that send may fail, or its process may have died holding the claim,
// and taking the claim for stored would then acknowledge a listen that is nowhere. A key that
// names a commit of unknown outcome is read back: the resend is stored if and only if the
// earlier send was not.
ClaimOutcome claimListen(store::Database& db, store::Cache& cache, const DedupKey& key,
                         const MonotonicClock& elapsed) {
  ClaimOutcome outcome;
  const auto deadline = elapsed() + kClaimWait;
  std::string row;
  for (;;) {
    outcome.claim = cache.claimRedisKey(key.key, kClaimed, kClaimLifetime);
    if (outcome.claim != store::Cache::Claim::kHeld) return outcome;
    std::string held = cache.getRedisVal(key.key);
    const bool timedOut = elapsed() >= deadline;
    if (held.starts_with(kUnknownCommit)) {
      row = held.substr(kUnknownCommit.size());
      break;
    }
    // A send that has written its row and has not finished by the deadline has probably died
    // (its process killed): whether its row exists says what happened.
    if (held.starts_with(kClaimedRow)) {
      row = held.substr(kClaimedRow.size());
      if (timedOut) break;
    } else if (held != kClaimed && !held.empty()) {
      // Anything but a running claim is the key of a stored listen. An empty text is a key that
      // went away meanwhile (its send failed), or a read that failed: claim again.
      outcome.repeat = true;
      return outcome;
    }
    // The claim's holder has probably died (its process killed before it wrote its row): the
    // resend is stored without the claim, and the same-play rule recognises the listen if the
    // holder did store it after all.
    if (timedOut) {
      outcome.claim = store::Cache::Claim::kFailed;
      return outcome;
    }
    std::this_thread::sleep_for(kClaimPoll);
  }

  switch (resolveUnknownCommit(db, row)) {
    case Resolution::kStored:
      writeDedupKey(cache, key);
      outcome.answer = http::throwOkMessage("success");
      return outcome;
    case Resolution::kUnknown:
      outcome.answer = http::throwOkError("Failed to store scrobble");
      return outcome;
    case Resolution::kNotStored:
      break;
  }
  // Of several resends at once, the one that takes over the claim stores the listen; the
  // others wait for it like for any running claim.
  outcome.claim = cache.claimRedisKey(key.key + ":" + row, "1", kClaimLifetime);
  if (outcome.claim == store::Cache::Claim::kHeld) {
    outcome.answer = http::throwOkError("Failed to store scrobble");
  } else if (outcome.claim == store::Cache::Claim::kTaken) {
    cache.setRedisValTtl(key.key, kClaimed, kClaimLifetime);
  }
  return outcome;
}

}  // namespace

http::Response handleIngress(store::Database& db, store::Cache& cache, const http::Request& r,
                             const std::string& userUuid, const std::optional<std::string>& ip,
                             const WallClock& now, const MonotonicClock& elapsed) {
  std::string type = ingressType(r.path);

  // The body is decoded once, outside the transaction; a body that is refused still waits for
  // the transaction to begin, so that a database outage is reported first whatever was sent.
  std::variant<std::monostate, JellyfinRequest, MultiScrobblerRequest> body;
  std::optional<http::Response> refusal;
  if (type == "jellyfin") {
    auto decoded = decodeJellyfinRequest(r.body);
    if (decoded) {
      body = std::move(*decoded);
    } else {
      refusal = http::throwInvalidJson();
    }
  } else if (type == "multiscrobbler") {
    auto decoded = decodeMultiScrobblerRequest(r.body);
    if (decoded) {
      body = std::move(*decoded);
    } else {
      printLine(decoded.error().message);
      refusal = http::throwOkError(decoded.error().message);
    }
  } else {
    refusal = http::throwBadReq("Unknown ingress type");
  }

  // The repeat check and the claim of the key are one step, taken before the transaction:
  // of two sends of one listen at the same moment, only the one that made the key stores.
  // A cache that cannot answer claims nothing and holds nothing, as a failed read would.
  std::optional<DedupKey> key;
  if (const auto* jf = std::get_if<JellyfinRequest>(&body)) key = jellyfinDedupKey(userUuid, *jf);
  if (const auto* ms = std::get_if<MultiScrobblerRequest>(&body)) {
    key = multiScrobblerDedupKey(userUuid, *ms);
  }
  ClaimOutcome claimed;
  if (key) claimed = claimListen(db, cache, *key, elapsed);
  if (claimed.answer) return *claimed.answer;
  store::Cache::Claim claim = claimed.claim;
  const bool repeat = claimed.repeat;

  std::optional<DedupKey> keyToWrite;
  StoredListen listen;
  // The claim's row is written while the commit travels. Its answer is read as soon as the
  // commit has ended: before a repeated attempt names its own row, so that the claim ends up
  // naming the last one, before the key is written again below, and before the transaction
  // waits for a database connection again, so that the cache connection is never held while
  // waiting. As before, a failed write leaves the claim as it was.
  store::Cache::PendingWrite claimedRow;
  auto settleClaimedRow = [&] { (void)claimedRow.finish(); };
  // The parser's own text for a listen it could not store, which the client is answered; any
  // other failure of the work is the database's, whose text is for the log only.
  std::optional<std::string> parserFailure;
  auto outcome = store::withTransactionRetry(
      db,
      [&](store::Transaction& tx) -> Status {
        keyToWrite.reset();
        parserFailure.reset();
        // Not a retryable error: the transaction is rolled back and the refusal answered.
        if (refusal) return Error{"request refused"};
        if (repeat) return {};
        Result<KeyedListen> stored =
            std::holds_alternative<JellyfinRequest>(body)
                ? storeJellyfinListen(userUuid, std::get<JellyfinRequest>(body), ip, tx, now)
                : storeMultiScrobblerListen(userUuid, std::get<MultiScrobblerRequest>(body), ip, tx,
                                            now);
        if (!stored) {
          parserFailure = stored.error().message;
          return stored.error();
        }
        listen = stored->stored;
        if (listen.outcome == ListenOutcome::kRefused) {
          refusal = http::throwOkError(listen.reason);
          return Error{"request refused"};
        }
        keyToWrite = std::move(stored->key);
        if (claim == store::Cache::Claim::kTaken && tx.commitWitness()) {
          claimedRow = cache.sendRedisValTtl(
              key->key, std::string(kClaimedRow) + witnessRow(*tx.commitWitness()), kClaimLifetime);
        }
        return {};
      },
      settleClaimedRow);

  // A claim whose listen was not stored is given up, so that the listen is stored when it is
  // sent again. One whose commit may have happened names the row instead, for the resend to
  // read; without the claim the resend would store a listen that may already be there.
  if (!outcome.ok() && claim == store::Cache::Claim::kTaken) {
    std::string row = outcome.unknownCommit ? witnessRow(*outcome.unknownCommit) : "";
    if (!row.empty() && keyToWrite) {
      // As long as the key itself would stand (a key without expiry, for ever), and never
      // shorter than a claim.
      auto lifetime = keyToWrite->lifetime.count() == 0
                          ? keyToWrite->lifetime
                          : std::max(keyToWrite->lifetime, kClaimLifetime);
      cache.setRedisValTtl(key->key, std::string(kUnknownCommit) + row, lifetime);
    } else {
      cache.deleteRedisKey(key->key);
    }
  }
  const std::string_view source = type == "jellyfin" ? kSourceJellyfin : kSourceMultiScrobbler;
  metrics::countListen(source, !outcome.ok() ? ListenOutcome::kRefused
                               : repeat      ? ListenOutcome::kSamePlay
                                             : listen.outcome);
  if (!outcome.ok()) {
    const Error& error = outcome.status.error();
    switch (outcome.failedStep) {
      case store::TransactionStep::kBegin:
        logf("Failed to begin ingress transaction: {}", error.message);
        return http::throwOkError("Failed to store scrobble");
      case store::TransactionStep::kWork:
        if (refusal) return *refusal;
        if (parserFailure) {
          printLine(error.message);
          return http::throwOkError(*parserFailure);
        }
        logf("Failed to store ingress listen: {}", error.message);
        return http::throwOkError("Failed to store scrobble");
      case store::TransactionStep::kCommit:
        // The database's own text ("Deadlock found when trying to get lock", a lost
        // connection) means nothing to a media server; the listen may be sent again.
        logf("Failed to commit ingress transaction: {}", error.message);
        return http::throwOkError("Failed to store scrobble");
    }
  }
  // Also replaces the claim's short lifetime by the key's own.
  if (keyToWrite) writeDedupKey(cache, *keyToWrite);
  // A repeat too: the progress events of a track that plays on are repeats of its start.
  if (const auto* jf = std::get_if<JellyfinRequest>(&body)) {
    CacheNowPlaying nowPlaying(cache);
    reportJellyfinNowPlaying(nowPlaying, userUuid, *jf, now());
  }
  return http::throwOkMessage("success");
}

}  // namespace tunelark::ingest
