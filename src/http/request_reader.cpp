#include "http/request_reader.h"

#include <boost/beast/http/error.hpp>

namespace tunelark::http {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

RequestReader::RequestReader(size_t headerLimit, size_t bodyLimit) {
  header_limit(static_cast<std::uint32_t>(headerLimit));
  body_limit(bodyLimit);
}

void RequestReader::refuse(int status, error_code& ec) {
  refusal_ = status;
  // Any error stops the parser; the server answers by refusal(), not by this code.
  ec = bhttp::error::bad_value;
}

void RequestReader::on_request_impl(bhttp::verb, string_view methodText, string_view target,
                                    int version, error_code& ec) {
  if (methodText.size() > kMaxRequestFieldLength) return refuse(400, ec);
  if (target.size() > kMaxRequestFieldLength) return refuse(414, ec);
  request_.method.assign(methodText.data(), methodText.size());
  request_.target.assign(target.data(), target.size());
  version_ = version;
}

void RequestReader::on_response_impl(int, string_view, int, error_code& ec) {
  ec = bhttp::error::bad_version;
}

void RequestReader::on_field_impl(bhttp::field name, string_view nameText, string_view value,
                                  error_code& ec) {
  if (nameText.size() > kMaxRequestFieldLength || value.size() > kMaxRequestFieldLength) {
    return refuse(431, ec);
  }
  // A trailer may not change what the head said (RFC 9110 section 6.5.1); none is used.
  if (headerDone_) return;
  if (name == bhttp::field::host) ++hostFields_;
  if (name == bhttp::field::transfer_encoding) transferEncoding_ = true;
  request_.headers.add(std::string(nameText), std::string(value));
}

void RequestReader::on_header_impl(error_code& ec) {
  headerDone_ = true;
  // Without chunked as the last coding the body's end cannot be known, and reading on
  // would take the body for the next request (RFC 9112 section 6.3).
  if (transferEncoding_ && !chunked()) return refuse(400, ec);
  if (version_ >= 11 && hostFields_ != 1) return refuse(400, ec);
}

void RequestReader::spoolTo(std::shared_ptr<SpooledBody> body) {
  spool_ = body.get();
  request_.spooledBody = std::move(body);
}

void RequestReader::on_body_init_impl(const boost::optional<std::uint64_t>& contentLength,
                                      error_code&) {
  // The parser has checked the length against the body limit already.
  if (contentLength && spool_ == nullptr) {
    request_.body.reserve(static_cast<size_t>(*contentLength));
  }
}

std::size_t RequestReader::take(string_view body, error_code& ec) {
  if (spool_ == nullptr) {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  if (auto written = spool_->append({body.data(), body.size()}); !written) {
    spoolFailure_ = written.error();
    refuse(written.error().kind == ErrorKind::kInsufficientStorage ? 507 : 500, ec);
    return 0;
  }
  return body.size();
}

std::size_t RequestReader::on_body_impl(string_view body, error_code& ec) { return take(body, ec); }

void RequestReader::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

std::size_t RequestReader::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return take(body, ec);
}

void RequestReader::on_finish_impl(error_code&) {}

}  // namespace tunelark::http
