#include "launcher/failure_server/request_reading.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <utility>

namespace kelto {

namespace {

bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

TransferCodingVerdict JudgeTransferCoding(std::string_view values, size_t fields) {
  if (fields == 0) return TransferCodingVerdict::kNone;
  size_t codings = 0;
  size_t chunked = 0;
  bool last_is_plain_chunked = false;
  while (!values.empty()) {
    size_t comma = values.find(',');
    std::string_view element = TrimSpace(values.substr(0, comma));
    values = comma == std::string_view::npos ? std::string_view() : values.substr(comma + 1);
    if (element.empty()) continue;  // an empty list element counts for nothing
    size_t semicolon = element.find(';');
    std::string_view name = TrimSpace(element.substr(0, semicolon));
    if (!IsToken(name)) return TransferCodingVerdict::kBad;
    ++codings;
    bool is_chunked = EqualsNoCase(name, "chunked");
    if (is_chunked) ++chunked;
    last_is_plain_chunked = is_chunked && semicolon == std::string_view::npos;
  }
  if (codings == 0 || chunked != 1 || !last_is_plain_chunked) return TransferCodingVerdict::kBad;
  if (codings > 1) return TransferCodingVerdict::kNotImplemented;
  return TransferCodingVerdict::kChunked;
}

}  // namespace kelto

namespace kelto::session {

namespace http = boost::beast::http;

namespace {

// A chunk line (with its extensions and line end) longer than this is
// refused.
constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kMalformed = std::string_view::npos;

// How much of `kept`, the framing of a chunked body that is not yet parsed,
// the parser may be given: the CR LF after the chunk data before (when
// `after_data`), then a chunk line; or in the trailer section (`trailer`)
// the last chunk's line and the trailer's lines up to the empty one. The
// parser waits for a line end without bound, and for the section's end
// whatever its lines hold: so lines are handed over only whole, and judged
// here while they come. 0 while more is needed; kMalformed at a bare CR or
// LF, or a line over its bound.
size_t WholeFramingLines(std::string_view kept, bool after_data, bool trailer,
                         size_t trailer_limit) {
  size_t at = 0;
  if (after_data) {
    constexpr std::string_view kLineEnd = "\r\n";
    at = std::min(kept.size(), kLineEnd.size());
    if (kept.substr(0, at) != kLineEnd.substr(0, at)) return kMalformed;
  }
  size_t section = 0;  // of the trailer section, the bytes of its whole lines
  for (bool first = true;; first = false) {
    std::string_view rest = kept.substr(at);
    const size_t bound = first ? kMaxChunkLine : trailer_limit - section;
    const size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    const size_t cr = line.find('\r');
    // A CR must end its line; one that is last of what has come may yet.
    if (cr != std::string_view::npos && cr + 1 < line.size()) return kMalformed;
    if (lf == std::string_view::npos) return rest.size() > bound ? kMalformed : 0;
    if (cr == std::string_view::npos || lf + 1 > bound) return kMalformed;
    at += lf + 1;
    if (!trailer) return at;
    if (!first) {
      section += lf + 1;
      if (lf == 1) return at;
    }
  }
}

}  // namespace

BodyRead RequestParser::ReadBody(Input& in, size_t trailer_limit) {
  while (!is_done()) {
    size_t given = in.size;
    if (chunked() && !in_chunk_data_) {
      given = WholeFramingLines(in.view(), after_chunk_data_, in_trailer_, trailer_limit);
      if (given == kMalformed) return BodyRead::kBad;
    }
    if (given == 0) return BodyRead::kNeedMore;
    error_code ec;
    in.Consume(put(boost::asio::buffer(in.data, given), ec));
    if (ec == http::error::need_more && !in_trailer_) {
      // Given a whole chunk line, the parser waits only after the last
      // chunk's, for the trailer section.
      in_trailer_ = true;
    } else if (ec == http::error::body_limit) {
      return BodyRead::kTooLarge;
    } else if (ec) {
      // The trailer section is given whole: a wait for more there could
      // never end, so it counts as malformed too.
      return BodyRead::kBad;
    }
  }
  return BodyRead::kDone;
}

void RequestParser::on_request_impl(http::verb method, string_view method_text, string_view target,
                                    int version, error_code&) {
  head_request_ = method == http::verb::head;
  version_ = version;
  route_ = router_.Match(method_text, target);
}

void RequestParser::on_field_impl(http::field name, string_view, string_view value, error_code&) {
  if (is_header_done()) return;  // a trailer field, dropped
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
