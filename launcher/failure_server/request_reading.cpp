#include "launcher/failure_server/request_reading.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <utility>

namespace kelto::session {

namespace http = boost::beast::http;

void RequestParser::on_request_impl(http::verb method, string_view method_text, string_view target,
                                    int version, error_code&) {
  head_request_ = method == http::verb::head;
  version_ = version;
  route_ = router_.Match(method_text, target);
}

void RequestParser::on_field_impl(http::field name, string_view, string_view value, error_code&) {
  if (name == http::field::expect && boost::beast::iequals(value, "100-continue")) {
    expects_continue_ = true;
  } else if (name == http::field::transfer_encoding) {
    if (transfer_encoding_fields_++ > 0) transfer_codings_ += ", ";
    transfer_codings_.append(value.data(), value.size());
  } else if (name == http::field::content_length) {
    has_content_length_ = true;
  } else if (name == http::field::host) {
    ++host_fields_;
  }
}

void RequestParser::on_header_impl(error_code& ec) {
  // RFC 9112, section 3.2: an HTTP/1.1 request without Host, and any with
  // more than one, is refused.
  if (host_fields_ > 1 || (host_fields_ == 0 && version_ >= 11)) {
    ec = http::error::bad_field;
    return;
  }
  framing_ = JudgeTransferCoding(transfer_codings_, transfer_encoding_fields_);
  if (framing_ == TransferCodingVerdict::kNone) return;
  // Both a length and codings, or codings in HTTP/1.0, which has none: an
  // intermediary may have framed the body either way. The parser's own
  // view must agree that the body is chunked, too.
  if (has_content_length_ || version_ < 11 ||
      (framing_ == TransferCodingVerdict::kChunked && !chunked())) {
    framing_ = TransferCodingVerdict::kBad;
  }
  if (framing_ != TransferCodingVerdict::kChunked) ec = http::error::bad_transfer_encoding;
}

bool SkipEmptyLines(Input& in) {
  while (in.size >= 2 && in.data[0] == '\r' && in.data[1] == '\n') in.Consume(2);
  return in.size > 0 && !(in.size == 1 && in.data[0] == '\r');
}

bool ServeMinorVersionsAsHttp11(Input& in) {
  std::string_view line = in.view();
  size_t end = line.find("\r\n");
  if (end == std::string_view::npos) return false;
  constexpr std::string_view kMajor = " HTTP/1.";
  if (end > kMajor.size() && line.substr(end - kMajor.size() - 1, kMajor.size()) == kMajor) {
    char& minor = in.data[end - 1];
    if (minor >= '2' && minor <= '9') minor = '1';
  }
  return true;
}

char* KeptInput::Reserve(size_t more) {
  if (start_ + size_ + more > capacity_) {
    if (size_ + more <= capacity_) {
      std::memmove(buffer_.get(), data(), size_);
    } else {
      // Grows by half at least, so that a header that comes a byte at a
      // time is not copied anew for every byte.
      size_t capacity = std::max(size_ + more, capacity_ + capacity_ / 2);
      auto fresh = std::make_unique_for_overwrite<char[]>(capacity);
      if (size_ > 0) std::memcpy(fresh.get(), data(), size_);
      buffer_ = std::move(fresh);
      capacity_ = capacity;
    }
    start_ = 0;
  }
  return data() + size_;
}

void KeptInput::Assign(const char* bytes, size_t n) {
  Clear();
  std::memcpy(Reserve(n), bytes, n);
  size_ = n;
}

}  // namespace kelto::session
