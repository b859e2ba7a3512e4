// Feeds arbitrary query strings to the two query readers: the webhook key reader and the
// Spotify callback's reader. The input is split at NUL bytes into a name, a value and a query.
// Beside not crashing, a pair written by the service's own form encoder in front of any query
// must read back as that value (for the callback's reader, which refuses a query with any
// malformed escape as a whole, in front of any query that is well-formed).
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/url/parse_query.hpp>

#include "fuzz_input.h"
#include "http/query_value.h"
#include "ingest/spotify.h"
#include "platform/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tunelark::fuzz::fail;
  auto fields = tunelark::fuzz::splitFields(tunelark::fuzz::asText(data, size), 3);
  const std::string& name = fields[0];
  const std::string& value = fields[1];
  const std::string& query = fields[2];

  (void)tunelark::http::firstQueryValue(query, name);
  (void)tunelark::ingest::queryValues(query);

  std::string written = tunelark::platform::formEncode({{name, value}}) + "&" + query;
  if (tunelark::http::firstQueryValue(written, name) != value) fail("webhook key reader", written);
  if (!boost::urls::parse_query(query)) return 0;
  auto values = tunelark::ingest::queryValues(written);
  auto found = values.find(name);
  if (found == values.end() || found->second != value) fail("callback reader", written);
  return 0;
}
