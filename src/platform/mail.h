// Outbound mail: the narrow MailSender interface the password reset talks through, and
// SendGridMailer, which hands one plain-text mail to the SendGrid v3 mail-send API. Tests
// swap in a fake MailSender or point SendGridMailer at a fake server on loopback.
//
// The API key travels only in the Authorization header; nothing here writes it anywhere,
// and SendGrid's answers are scrubbed of it before they reach an error text.
//
// SendGridMailer is safe for concurrent use when its HttpClient is (CurlHttpClient is).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/http_client.h"

namespace tunelark::platform {

// Error kinds of MailSender::sendEmail.
inline constexpr ErrorKind kMailTransport = ErrorKind::kMailTransport;
inline constexpr ErrorKind kMailRefused = ErrorKind::kMailRefused;

class MailSender {
 public:
  virtual ~MailSender() = default;
  // Hands one plain-text mail to `destName` <`destEmail`> over. An error with kMailTransport
  // carries the transport's text; one with kMailRefused names the status and the service's
  // own error messages.
  virtual Status sendEmail(std::string_view destName, std::string_view destEmail,
                           std::string_view subject, std::string_view content) = 0;
};

struct SendGridOptions {
  std::string apiUrl = "https://api.sendgrid.com";
  std::string apiKey;
  std::string fromName;
  std::string fromAddress;
};

class SendGridMailer : public MailSender {
 public:
  SendGridMailer(HttpClient& http, SendGridOptions options);
  Status sendEmail(std::string_view destName, std::string_view destEmail, std::string_view subject,
                   std::string_view content) override;

 private:
  HttpClient& http_;
  SendGridOptions options_;
};

// The JSON body of a v3 mail-send request: one recipient, the sender, the subject and a single
// "text/plain" content part.
std::string sendGridMessage(const SendGridOptions& options, std::string_view destName,
                            std::string_view destEmail, std::string_view subject,
                            std::string_view content);

}  // namespace tunelark::platform
