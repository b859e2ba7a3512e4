#include "ingest/ingress.h"

#include <chrono>
#include <variant>

#include "base/log.h"
#include "base/metrics.h"
#include "http/responses.h"
#include "ingest/jellyfin.h"
#include "ingest/multiscrobbler.h"
#include "ingest/scrobbles.h"
#include "store/transaction_retry.h"

namespace tunelark::ingest {
namespace {

constexpr std::string_view kIngressPrefix = "/api/v1/ingress/";
// How long a claimed key stands for a listen whose transaction is still running. Far beyond
// any transaction with its repeats; short, so that a process that dies holding a claim
// blocks a resend of that listen only briefly.
constexpr std::chrono::seconds kClaimLifetime{60};

// The path with the first occurrence of the ingress prefix removed.
std::string ingressType(std::string_view path) {
  std::string type(path);
  if (size_t at = type.find(kIngressPrefix); at != std::string::npos) {
    type.erase(at, kIngressPrefix.size());
  }
  return type;
}

}  // namespace

http::Response handleIngress(store::Database& db, store::Cache& cache, const http::Request& r,
                             const std::string& userUuid, const std::optional<std::string>& ip) {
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
  store::Cache::Claim claim = store::Cache::Claim::kFailed;
  if (key) claim = cache.claimRedisKey(key->key, "1", kClaimLifetime);
  const bool repeat = claim == store::Cache::Claim::kHeld;

  std::optional<DedupKey> keyToWrite;
  auto outcome = store::withTransactionRetry(db, [&](store::Transaction& tx) -> Status {
    keyToWrite.reset();
    // Not a retryable error: the transaction is rolled back and the refusal answered.
    if (refusal) return Error{"request refused"};
    if (repeat) return {};
    Result<DedupKey> stored =
        std::holds_alternative<JellyfinRequest>(body)
            ? storeJellyfinListen(userUuid, std::get<JellyfinRequest>(body), ip, tx)
            : storeMultiScrobblerListen(userUuid, std::get<MultiScrobblerRequest>(body), ip, tx);
    if (!stored) return stored.error();
    keyToWrite = std::move(*stored);
    return {};
  });

  // A claim whose listen was not stored is given up, so that the listen is stored when it is
  // sent again.
  if (!outcome.ok() && claim == store::Cache::Claim::kTaken) cache.deleteRedisKey(key->key);
  const std::string_view source = type == "jellyfin" ? kSourceJellyfin : kSourceMultiScrobbler;
  metrics::countListen(source, !outcome.ok() ? metrics::ListenOutcome::kRefused
                               : repeat      ? metrics::ListenOutcome::kDuplicate
                                             : metrics::ListenOutcome::kStored);
  if (!outcome.ok()) {
    const Error& error = outcome.status.error();
    switch (outcome.failedStep) {
      case store::TransactionStep::kBegin:
        logf("Failed to begin ingress transaction: {}", error.message);
        return http::throwOkError("Failed to store scrobble");
      case store::TransactionStep::kWork:
        if (refusal) return *refusal;
        printLine(error.message);
        return http::throwOkError(error.message);
      case store::TransactionStep::kCommit:
        logf("Failed to commit ingress transaction: {}", error.message);
        return http::throwOkError(error.message);
    }
  }
  // Also replaces the claim's short lifetime by the key's own.
  if (keyToWrite) writeDedupKey(cache, *keyToWrite);
  return http::throwOkMessage("success");
}

}  // namespace tunelark::ingest
