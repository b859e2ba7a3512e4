#include "ingest/ingress.h"

#include <chrono>
#include <thread>
#include <variant>

#include "base/log.h"
#include "http/responses.h"
#include "ingest/jellyfin.h"
#include "ingest/multiscrobbler.h"
#include "store/transaction_retry.h"

namespace tunelark::ingest {
namespace {

constexpr std::string_view kIngressPrefix = "/api/v1/ingress/";
// How long a claimed key stands for a listen whose transaction is still running. Far beyond
// any transaction with its repeats; short, so that a process that dies holding a claim
// blocks a resend of that listen only briefly.
constexpr std::chrono::seconds kClaimLifetime{60};
// The value of a claim whose listen is not stored yet; a stored listen's key holds "1".
constexpr std::string_view kPendingValue = "pending";
// How long a send waits for another send of the same listen to end before it gives up and
// asks the client to send again.
constexpr std::chrono::seconds kWaitForOtherSend{5};
constexpr std::chrono::milliseconds kClaimPollInterval{20};

enum class ListenClaim {
  kOurs,      // this send made the claim and stores the listen
  kStored,    // another send stored it already
  kUnheld,    // the cache could not answer: stored as if no key existed
  kInFlight,  // another send is still storing it after the wait
};

// Of two sends of one listen, the second must not answer "success" before the first has
// committed: the first may still fail, and the client would then never send it again. So it
// waits for the other send's outcome: a stored key is a repeat; a key given up (the other
// send failed) is claimed again.
ListenClaim claimListen(store::Cache& cache, const std::string& key) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitForOtherSend;
  for (;;) {
    switch (cache.claimRedisKey(key, kPendingValue, kClaimLifetime)) {
      case store::Cache::Claim::kTaken:
        return ListenClaim::kOurs;
      case store::Cache::Claim::kFailed:
        return ListenClaim::kUnheld;
      case store::Cache::Claim::kHeld:
        break;
    }
    // Empty: the key went away since the claim (or the read failed, and the next claim
    // tells which).
    std::string value = cache.getRedisVal(key);
    if (!value.empty() && value != kPendingValue) return ListenClaim::kStored;
    if (std::chrono::steady_clock::now() >= deadline) return ListenClaim::kInFlight;
    std::this_thread::sleep_for(kClaimPollInterval);
  }
}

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
  ListenClaim claim = ListenClaim::kUnheld;
  if (key) claim = claimListen(cache, key->key);
  if (claim == ListenClaim::kInFlight) {
    logf("Another send of the listen is still being stored; asking the client to send again");
    return http::throwOkError("Failed to store scrobble");
  }
  const bool repeat = claim == ListenClaim::kStored;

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
  if (!outcome.ok() && claim == ListenClaim::kOurs) cache.deleteRedisKey(key->key);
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
