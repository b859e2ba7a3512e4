// De-duplication keys: the cache entries by which the webhooks (and the Navidrome poller)
// recognise a listen they have already stored. A key is the MD5 of a text that names the
// listen; it is written only once the transaction that stored the listen has committed, so a
// listen whose commit failed is stored when it is sent again. Pure functions apart from the
// cache write; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "ingest/listen_record.h"
#include "store/cache.h"

namespace tunelark::ingest {

// The MD5 digest of the text's bytes as 32 lower-case hexadecimal digits.
std::string getMd5(std::string_view val);

// A key to write after the commit, with its lifetime; a lifetime of zero means no expiry.
struct DedupKey {
  std::string key;
  std::chrono::seconds lifetime{0};
};

// A listen that reached the door under a key: what became of it, and the key to write once
// its transaction has committed (for every outcome but a refusal).
struct KeyedListen {
  DedupKey key;
  StoredListen stored;
};

// Stores the key with the value "1". A failed write is dropped: at worst the listen is
// stored once more when it is sent again.
void writeDedupKey(store::Cache& cache, const DedupKey& key);

}  // namespace tunelark::ingest
