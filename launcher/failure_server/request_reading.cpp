#include "launcher/failure_server/request_reading.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <utility>

namespace kelto {

namespace {

// A chunk-size line (with its extensions) longer than this is refused.
constexpr size_t kMaxChunkLine = 4096;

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

// Field content: visible characters, obs-text, space and tab.
bool IsFieldText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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

ChunkedBodyReader::Status ChunkedBodyReader::Read(std::string_view data, size_t* used) {
  *used = 0;
  for (;;) {
    std::string_view rest = data.substr(*used);
    const size_t before = *used;
    switch (state_) {
      case State::kDone:
        return Status::kDone;
      case State::kData: {
        if (rest.empty()) return Status::kNeedMore;
        size_t take = static_cast<size_t>(std::min<uint64_t>(chunk_left_, rest.size()));
        *used += take;
        chunk_left_ -= take;
        if (chunk_left_ == 0) state_ = State::kDataEnd;
        break;
      }
      case State::kDataEnd:
        if (rest.empty()) return Status::kNeedMore;
        if (rest[0] != '\r') return Status::kBad;
        if (rest.size() < 2) return Status::kNeedMore;
        if (rest[1] != '\n') return Status::kBad;
        *used += 2;
        state_ = State::kSizeLine;
        break;
      case State::kSizeLine:
      case State::kTrailer:
        if (Status status = ReadLine(rest, used); status != Status::kNeedMore) return status;
        if (*used == before) return Status::kNeedMore;
        break;
    }
  }
}

ChunkedBodyReader::Status ChunkedBodyReader::ReadLine(std::string_view rest, size_t* used) {
  size_t lf = rest.find('\n');
  size_t limit = state_ == State::kSizeLine ? kMaxChunkLine : trailer_left_;
  if (lf == std::string_view::npos) {
    // A bare CR shows before the line ends.
    size_t cr = rest.find('\r');
    if (cr != std::string_view::npos && cr + 1 < rest.size()) return Status::kBad;
    if (rest.size() > limit) return Status::kBad;
    return Status::kNeedMore;
  }
  if (lf == 0 || rest[lf - 1] != '\r') return Status::kBad;  // a bare LF
  if (lf + 1 > limit) return Status::kBad;
  std::string_view line = rest.substr(0, lf - 1);
  if (line.find('\r') != std::string_view::npos) return Status::kBad;
  *used += lf + 1;
  if (state_ == State::kSizeLine) return ReadSizeLine(line);
  trailer_left_ -= lf + 1;
  return ReadTrailerLine(line);
}

ChunkedBodyReader::Status ChunkedBodyReader::ReadSizeLine(std::string_view line) {
  size_t digits = 0;
  uint64_t size = 0;
  while (digits < line.size() && HexValue(line[digits]) >= 0) {
    // A size past what any body could be is malformed, not merely large.
    if (size > (UINT64_MAX >> 4)) return Status::kBad;
    size = (size << 4) | static_cast<uint64_t>(HexValue(line[digits]));
    ++digits;
  }
  if (digits == 0) return Status::kBad;
  // Extensions: ";name[=value]" after optional white space; they are
  // dropped, but may hold nothing but field text.
  std::string_view ext = line.substr(digits);
  std::string_view trimmed = TrimSpace(ext);
  if (!trimmed.empty() && trimmed[0] != ';') return Status::kBad;
  if (!IsFieldText(ext)) return Status::kBad;
  if (size == 0) {
    state_ = State::kTrailer;
    return Status::kNeedMore;
  }
  if (size > body_left_) return Status::kTooLarge;
  body_left_ -= size;
  chunk_left_ = size;
  state_ = State::kData;
  return Status::kNeedMore;
}

ChunkedBodyReader::Status ChunkedBodyReader::ReadTrailerLine(std::string_view line) {
  if (line.empty()) {
    state_ = State::kDone;
    return Status::kDone;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return Status::kBad;
  if (!IsFieldText(line.substr(colon + 1))) return Status::kBad;
  return Status::kNeedMore;
}

}  // namespace kelto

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
