// Reads a dotenv file: one NAME=VALUE per line; blank lines and lines starting with "#"
// ignored; an optional "export " prefix; values optionally in single or double quotes
// (double quotes understand \n, \t, \" and \\); unquoted values end at " #". Pure function.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tunelark::app {

using EnvironmentFile = std::map<std::string, std::string, std::less<>>;

// Parses the text of a dotenv file; an error names the first line that is not NAME=VALUE.
Result<EnvironmentFile> parseDotenv(std::string_view text);

// Reads and parses the file at `path`; an error when it is missing or unreadable too.
Result<EnvironmentFile> loadDotenv(const std::string& path);

// A setting's value: the process's environment first, else the file, else empty. The lookup
// refers to `file`, which must outlive it.
std::function<std::string(std::string_view)> environmentThenFile(const EnvironmentFile& file);

}  // namespace tunelark::app
