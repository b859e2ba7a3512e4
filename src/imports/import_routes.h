// The HTTP side of imports and exports, for the signed-in user: upload a file to import, ask
// how the import goes, take the whole history away. Thin handlers over the runner and
// exportHistory; safe from any handler thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "accounts/login_tokens.h"
#include "base/admission_bound.h"
#include "base/clock.h"
#include "http/message.h"
#include "imports/import_runner.h"
#include "store/cache.h"
#include "store/database.h"

namespace tunelark::imports {

struct ImportServices {
  store::Database& db;
  store::Cache& cache;
  ImportRunner& runner;
  // Where exports are written before they are sent; the upload folder.
  std::filesystem::path folder;
  // Exports being written or sent: a few at once, one per user, since each holds a file as
  // large as the history until its reader has it all.
  AdmissionBound& exports;
  WallClock now = systemWallClock();
  // The bytes an import's files may hold, unpacked (ImportOptions::maxUnpackedBytes).
  std::uint64_t maxUnpackedBytes = kDefaultMaxUnpackedBytes;
};

// The account whose upload to import the request is, when its body is to be spooled to a
// file: by the method, the path, and an access token that `secret` signed and that has not
// expired, whose subject is the account; nothing otherwise, so that a stranger is held to the
// small body limit of every route and takes no place of the uploads. Looked at on the I/O
// thread: no database, one HMAC.
std::optional<std::string> spoolsImportUpload(const http::Request& header, std::string_view secret,
                                              WallTime now);

// POST /imports?format=NAME&dry_run=true|false with the file as the body: 202
// {"import": uuid, "state": "queued"}; 400 for an unknown format or dry_run, an empty body,
// a file whose format cannot be told, an archive that no import reads (its refusal); 409 "An
// import is already running"; 503 when the queue is full.
http::Response postImport(ImportServices& services, const http::Request& request,
                          const accounts::CustomClaims& claims, const std::string& uuid);

// GET /imports/{uuid}: the import's state for its owner; 404 "Import not found" for anyone
// else's, an expired one or none.
http::Response getImport(ImportServices& services, const http::Request& request,
                         const accounts::CustomClaims& claims, const std::string& uuid);

// GET /export: the caller's history as JSON lines, written to an unnamed file first and sent
// from it, so that no connection or thread waits on a slow reader while holding the database.
http::Response getExport(ImportServices& services, const http::Request& request,
                         const accounts::CustomClaims& claims, const std::string& uuid);

}  // namespace tunelark::imports
