// Reads one request head and body straight into the service's own Request. Beast's own
// field container is not used for requests: it keeps each field's length in 16 bits and
// throws from inside the read's completion on a longer field, where nothing can catch it.
// The reader refuses what the server must not serve (a field too long, framing it cannot
// trust, a missing or doubled Host) with the status to answer. One reader per request, used
// by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/beast/http/basic_parser.hpp>

#include "http/message.h"
#include "http/spooled_body.h"

namespace tunelark::http {

// The longest field name or value a request may carry, and the longest method and target: the
// longest value an answer's head can hold, so that what a request brings and an answer echoes fits.
inline constexpr size_t kMaxRequestFieldLength = 65533;

class RequestReader : public boost::beast::http::basic_parser<true> {
 public:
  RequestReader(size_t headerLimit, size_t bodyLimit);

  // The request read so far: method, target as sent, header fields, body. Trailer fields
  // of a chunked body are not merged into the header fields.
  Request& request() { return request_; }
  int version() const { return version_; }
  // The status to answer when reading stopped at a request the server refuses (then the
  // read reports an error too), or 0.
  int refusal() const { return refusal_; }
  // From now on the body goes to `body`'s file instead of the request's memory; the request
  // holds the file. A write that fails stops the read with refusal 507 when the disk is
  // full, 500 otherwise; spoolFailure() then says why.
  void spoolTo(std::shared_ptr<SpooledBody> body);
  const Error& spoolFailure() const { return spoolFailure_; }

 private:
  void refuse(int status, boost::beast::error_code& ec);
  std::size_t take(boost::beast::string_view body, boost::beast::error_code& ec);

  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodText,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int status, boost::beast::string_view reason, int version,
                        boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& contentLength,
                         boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code& ec) override;

  Request request_;
  SpooledBody* spool_ = nullptr;  // held by request_
  Error spoolFailure_;
  int version_ = 11;
  int refusal_ = 0;
  int hostFields_ = 0;
  bool transferEncoding_ = false;
  bool headerDone_ = false;
};

}  // namespace tunelark::http
