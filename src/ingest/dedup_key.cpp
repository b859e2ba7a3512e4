#include "ingest/dedup_key.h"

#include <openssl/evp.h>

#include "base/log.h"

namespace tunelark::ingest {

std::string getMd5(std::string_view val) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(val.data(), val.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    // Only a broken OpenSSL installation gets here; without digests no key can be made.
    fatal("MD5 digest unavailable");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(std::size_t{2} * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

void writeDedupKey(store::Cache& cache, const DedupKey& key) {
  cache.setRedisValTtl(key.key, "1", key.lifetime);
}

}  // namespace tunelark::ingest
