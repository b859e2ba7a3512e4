#include "platform/mail.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

namespace tunelark::platform {
namespace {

namespace json = boost::json;

// SendGrid's error bodies are short; a hostile or broken endpoint must not fill the log.
constexpr size_t kMaxErrorText = 512;

json::object address(std::string_view name, std::string_view email) {
  json::object entry;
  entry["email"] = email;
  if (!name.empty()) entry["name"] = name;
  return entry;
}

void scrub(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  constexpr std::string_view kRedacted = "[redacted]";
  // The search goes on after the replacement: a key that occurs inside "[redacted]" would
  // otherwise be found there again and again.
  for (size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kRedacted.size())) {
    text.replace(at, secret.size(), kRedacted);
  }
}

// The "message" texts of SendGrid's {"errors":[{"message":...}]}, joined by "; ", or the raw
// body when it has another shape, with `secret` scrubbed out. The scrub comes before the cut,
// which could otherwise leave the start of the secret at the end of the text.
std::string errorText(std::string_view body, std::string_view secret) {
  std::string text;
  boost::system::error_code ec;
  json::value value = json::parse(body, ec);
  if (!ec && value.is_object()) {
    if (const auto* errors = value.as_object().if_contains("errors");
        errors != nullptr && errors->is_array()) {
      for (const auto& error : errors->as_array()) {
        const auto* entry = error.if_object();
        if (entry == nullptr) continue;
        const auto* message = entry->if_contains("message");
        if (message == nullptr || !message->is_string()) continue;
        if (!text.empty()) text += "; ";
        text += message->as_string();
      }
    }
  }
  if (text.empty()) text.assign(body);
  scrub(text, secret);
  if (text.size() > kMaxErrorText) {
    text.resize(kMaxErrorText);
    text += "...";
  }
  return text;
}

}  // namespace

std::string sendGridMessage(const SendGridOptions& options, std::string_view destName,
                            std::string_view destEmail, std::string_view subject,
                            std::string_view content) {
  json::object personalization;
  personalization["to"] = json::array{address(destName, destEmail)};
  json::object part;
  part["type"] = "text/plain";
  part["value"] = content;
  json::object message;
  message["personalizations"] = json::array{std::move(personalization)};
  message["from"] = address(options.fromName, options.fromAddress);
  message["subject"] = subject;
  message["content"] = json::array{std::move(part)};
  return json::serialize(message);
}

SendGridMailer::SendGridMailer(HttpClient& http, SendGridOptions options)
    : http_(http), options_(std::move(options)) {}

Status SendGridMailer::sendEmail(std::string_view destName, std::string_view destEmail,
                                 std::string_view subject, std::string_view content) {
  HttpRequest request;
  request.method = "POST";
  request.url = options_.apiUrl + "/v3/mail/send";
  request.headers.add("Authorization", "Bearer " + options_.apiKey);
  request.headers.add("Accept", "application/json");
  request.headers.add("Content-Type", "application/json");
  request.body = sendGridMessage(options_, destName, destEmail, subject, content);
  auto response = http_.send(request);
  if (!response) return Error{response.error().message, kMailTransport};
  if (response->status < 200 || response->status > 299) {
    std::string text = errorText(response->body, options_.apiKey);
    return Error{fmt::format("sendgrid: status {}: {}", response->status, text), kMailRefused};
  }
  return {};
}

}  // namespace tunelark::platform
