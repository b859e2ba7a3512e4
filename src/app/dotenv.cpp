#include "app/dotenv.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace tunelark::app {
namespace {

std::string_view trim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// Reads the value that starts at `text`; a quoted value may span lines, so `rest` holds the
// text after it. Returns false for an unterminated quote.
bool readValue(std::string_view text, std::string& value, std::string_view& rest) {
  text = text.substr(std::min(text.find_first_not_of(" \t"), text.size()));
  if (!text.empty() && (text.front() == '"' || text.front() == '\'')) {
    char quote = text.front();
    value.clear();
    for (size_t i = 1; i < text.size(); ++i) {
      char c = text[i];
      if (c == quote) {
        rest = text.substr(i + 1);
        size_t lineEnd = rest.find('\n');
        std::string_view after = trim(rest.substr(0, lineEnd));
        if (!after.empty() && after.front() != '#') return false;
        rest = lineEnd == std::string_view::npos ? std::string_view() : rest.substr(lineEnd + 1);
        return true;
      }
      if (quote == '"' && c == '\\' && i + 1 < text.size()) {
        char next = text[++i];
        switch (next) {
          case 'n':
            value += '\n';
            break;
          case 't':
            value += '\t';
            break;
          case 'r':
            value += '\r';
            break;
          default:
            value += next;
        }
        continue;
      }
      value += c;
    }
    return false;
  }
  size_t lineEnd = text.find('\n');
  std::string_view line = text.substr(0, lineEnd);
  rest = lineEnd == std::string_view::npos ? std::string_view() : text.substr(lineEnd + 1);
  size_t comment = line.find(" #");
  if (comment != std::string_view::npos) line = line.substr(0, comment);
  value = std::string(trim(line));
  return true;
}

}  // namespace

Result<EnvironmentFile> parseDotenv(std::string_view text) {
  EnvironmentFile variables;
  int lineNumber = 1;
  while (!text.empty()) {
    size_t lineEnd = text.find('\n');
    std::string_view line = trim(text.substr(0, lineEnd));
    if (line.empty() || line.front() == '#') {
      text = lineEnd == std::string_view::npos ? std::string_view() : text.substr(lineEnd + 1);
      ++lineNumber;
      continue;
    }
    size_t lineStart = text.find_first_not_of(" \t");
    std::string_view entry = text.substr(lineStart);
    if (entry.starts_with("export ")) entry.remove_prefix(7);
    size_t equals = entry.find('=');
    size_t newline = entry.find('\n');
    if (equals == std::string_view::npos ||
        (newline != std::string_view::npos && newline < equals)) {
      return Error{fmt::format("line {}: expected NAME=VALUE", lineNumber)};
    }
    std::string_view name = trim(entry.substr(0, equals));
    if (!validName(name)) return Error{fmt::format("line {}: invalid name", lineNumber)};
    std::string value;
    std::string_view rest;
    if (!readValue(entry.substr(equals + 1), value, rest)) {
      return Error{fmt::format("line {}: unterminated quoted value", lineNumber)};
    }
    std::string_view consumed = entry.substr(0, entry.size() - rest.size());
    for (char c : consumed) lineNumber += c == '\n';
    if (rest.empty() && !consumed.empty() && consumed.back() != '\n') ++lineNumber;
    variables[std::string(name)] = std::move(value);
    text = rest;
  }
  return variables;
}

Result<EnvironmentFile> loadDotenv(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    return Error{fmt::format("open {}: not a readable file", path)};
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return Error{fmt::format("open {}: cannot read", path)};
  std::ostringstream contents;
  contents << file.rdbuf();
  if (file.bad()) return Error{fmt::format("read {}: failed", path)};
  return parseDotenv(contents.str());
}

std::function<std::string(std::string_view)> environmentThenFile(const EnvironmentFile& file) {
  return [&file](std::string_view name) -> std::string {
    if (const char* value = std::getenv(std::string(name).c_str()); value != nullptr) return value;
    auto found = file.find(name);
    return found == file.end() ? std::string() : found->second;
  };
}

}  // namespace tunelark::app
