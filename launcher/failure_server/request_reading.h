// What a connection of the page server reads its requests with: how a body
// is framed, the parser of a request and its body, the run of input being
// parsed, the input kept between reads, and the lenient readings of the
// bytes before a request and of its version.
//
// A request whose framing a proxy in front of the server might read
// otherwise than the server does is refused and its connection closed, so
// that bytes the server takes for a body are never read as a request, nor
// the other way round.
//
// For the session's own files (connection.h); not thread-safe.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "launcher/failure_server/router.h"

namespace kelto {

// What the Transfer-Encoding of a request allows.
enum class TransferCodingVerdict {
  kNone,            // no Transfer-Encoding field
  kChunked,         // exactly one coding, "chunked": the body is chunked
  kBad,             // 400, then close: the body's end cannot be told
  kNotImplemented,  // 501, then close: a coding before the final chunked
};

// Judges the codings of every Transfer-Encoding field of a request, joined
// with ", " in the order they came (`values`; `fields` how many fields
// there were). Empty list elements are skipped; no coding at all, a final
// coding that is not "chunked", "chunked" more than once or with
// parameters, or a coding that is not a token is kBad. A chunked body under
// other codings is kNotImplemented. Coding names are case-insensitive.
TransferCodingVerdict JudgeTransferCoding(std::string_view values, size_t fields);

}  // namespace kelto

namespace kelto::session {

// Bytes asked for by one read.
inline constexpr size_t kReadSize = 8192;

// A run of input bytes being parsed; what is parsed is taken off its front.
struct Input {
  char* data;
  size_t size;

  void Consume(size_t n) {
    data += n;
    size -= n;
  }
  std::string_view view() const { return std::string_view(data, size); }
};

// How a body read so far stands.
enum class BodyRead {
  kNeedMore,  // everything given has been used; more is needed
  kDone,      // the body has ended; what follows belongs to the next request
  kBad,       // malformed: 400, then close
  kTooLarge,  // the chunk data exceeds the body limit
};

// Parses one request for what its answer depends on: the route of its
// target, HEAD or not, the version, Expect: 100-continue, and how its body
// is framed; then reads its body and drops it. A request with more than one
// Host field, or of HTTP/1.1 without one, is malformed. Nothing is stored,
// so a request costs no allocation beyond a redirect's location (and a
// Transfer-Encoding's codings).
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(const Router& router) : router_(router) {
    // The body limit is the session's to apply, after the framing is judged.
    body_limit(boost::none);
  }

  // Reads what it can of the body at the front of `in` and takes it off.
  // A chunk line or the trailer section cut by the end of `in` is left
  // there until more comes: call again with it and more. Every line of a
  // chunked body must end in CR LF; a bare CR or LF, or a line over its
  // bound (a chunk line's 4 KiB, the trailer section's `trailer_limit`),
  // is kBad as soon as it shows, so that nothing waits for a line end that
  // a conforming client would have sent already.
  // REQUIRES: the header has been parsed and judged sound; body_limit() set.
  BodyRead ReadBody(Input& in, size_t trailer_limit);

  const Route& route() const { return route_; }
  bool head_request() const { return head_request_; }
  int version() const { return version_; }
  bool expects_continue() const { return expects_continue_; }
  // REQUIRES: the header has been parsed.
  TransferCodingVerdict framing() const { return framing_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view method_text, string_view target,
                       int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view, string_view value,
                     error_code&) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code&) override {
    in_chunk_data_ = size > 0;
  }
  size_t on_chunk_body_impl(std::uint64_t left, string_view body, error_code&) override {
    if (body.size() == left) {
      in_chunk_data_ = false;
      after_chunk_data_ = true;
    }
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  const Router& router_;
  Route route_;
  bool head_request_ = false;
  int version_ = 11;
  bool expects_continue_ = false;
  bool has_content_length_ = false;
  size_t host_fields_ = 0;
  size_t transfer_encoding_fields_ = 0;
  std::string transfer_codings_;
  TransferCodingVerdict framing_ = TransferCodingVerdict::kNone;
  // Where a chunked body stands: in a chunk's data; past one, so that its
  // CR LF leads what is not yet parsed; past the last chunk's line, in the
  // trailer section, which the parser takes only whole.
  bool in_chunk_data_ = false;
  bool after_chunk_data_ = false;
  bool in_trailer_ = false;
};

// Empty lines before a request line are skipped, as clients that end a body
// with an extra line end expect. True when a request has begun: a byte that
// is neither an empty line nor the CR that may begin one.
bool SkipEmptyLines(Input& in);

// A request line of a later minor version of HTTP/1 ("HTTP/1.2") is served
// as HTTP/1.1, whose meaning every such version keeps. Rewrites the digit in
// place once the request line is whole; true once it is.
bool ServeMinorVersionsAsHttp11(Input& in);

// The input a connection keeps between reads: the start of a request that a
// read cut off, or what was read but not yet parsed while an answer waited
// to be written. Holds no memory while empty, which it mostly is: a read
// that brings whole requests is parsed where it landed, in the loop's
// buffer.
class KeptInput {
 public:
  size_t size() const { return size_; }
  char* data() { return buffer_.get() + start_; }

  // Room for `more` bytes after the kept ones; Commit says how many came.
  char* Reserve(size_t more);
  void Commit(size_t n) { size_ += n; }

  void Consume(size_t n) {
    start_ += n;
    size_ -= n;
    if (size_ == 0) Clear();
  }

  void Assign(const char* bytes, size_t n);

  void Clear() {
    buffer_.reset();
    capacity_ = size_ = start_ = 0;
  }

 private:
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t start_ = 0;
  size_t size_ = 0;
};

}  // namespace kelto::session
