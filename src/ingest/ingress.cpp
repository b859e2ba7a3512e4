#include "ingest/ingress.h"

#include <variant>

#include "base/log.h"
#include "http/responses.h"
#include "ingest/jellyfin.h"
#include "ingest/multiscrobbler.h"
#include "store/transaction_retry.h"

namespace tunelark::ingest {
namespace {

constexpr std::string_view kIngressPrefix = "/api/v1/ingress/";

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

  std::optional<DedupKey> keyToWrite;
  auto outcome = store::withTransactionRetry(db, [&](store::Transaction& tx) -> Status {
    keyToWrite.reset();
    // Not a retryable error: the transaction is rolled back and the refusal answered.
    if (refusal) return Error{"request refused"};
    Result<std::optional<DedupKey>> parsed =
        std::holds_alternative<JellyfinRequest>(body)
            ? ParseJellyfinInput(cache, userUuid, std::get<JellyfinRequest>(body), ip, tx)
            : ParseMultiScrobblerInput(cache, userUuid, std::get<MultiScrobblerRequest>(body), ip,
                                       tx);
    if (!parsed) return parsed.error();
    keyToWrite = std::move(*parsed);
    return {};
  });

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
  if (keyToWrite) writeDedupKey(cache, *keyToWrite);
  return http::throwOkMessage("success");
}

}  // namespace tunelark::ingest
