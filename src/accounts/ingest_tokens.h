// Random letter strings: ingest tokens, refresh tokens, reset tokens and the Navidrome salt
// all come from generateToken. Stateless; safe to call from any number of threads at once.
#pragma once

#include <cstddef>
#include <string>

namespace tunelark::accounts {

inline constexpr std::string_view kTokenAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Exactly `n` letters of kTokenAlphabet, each drawn independently and uniformly from the
// system's CSPRNG.
std::string generateToken(size_t n);

}  // namespace tunelark::accounts
