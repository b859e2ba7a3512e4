// Feeds arbitrary .env files to the settings reader, and their values to the readers of
// lifetimes, database and name-server addresses and sealed secrets. Settings come from the
// operator, not from strangers, but a typing mistake must give an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/dotenv.h"
#include "app/settings.h"
#include "fuzz_input.h"
#include "platform/crypto.h"
#include "platform/dns_mx.h"
#include "store/database.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tunelark;
  using fuzz::fail;
  static const platform::SecretBox box = platform::SecretBox::derive("fuzzing secret");
  auto file = app::parseDotenv(fuzz::asText(data, size));
  if (!file) return 0;
  (void)app::readSettings([&file](std::string_view name) {
    auto found = file->find(name);
    return found == file->end() ? std::string() : found->second;
  });
  for (const auto& [name, value] : *file) {
    if (auto lifetime = app::parseLifetime(value); lifetime && lifetime->count() % 1'000'000'000) {
      fail("lifetime with a fraction of a second", value);
    }
    store::DatabaseOptions options;
    if (store::parseHostAndPort(value, options).ok() &&
        (options.port == 0 || options.port > 65535)) {
      fail("database port", value);
    }
    (void)platform::SystemMxResolver::create(value);
    // Nothing but a text sealed under the same key opens.
    if (box.open(value)) fail("unsealed text opened", value);
  }
  return 0;
}
