// What a connection of the page server reads its requests with: how a body
// is framed and the reading of a chunked one, the parser of a request's
// header, the run of input being parsed, the input kept between reads, and
// the lenient readings of the bytes before a request and of its version.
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

// Reads a chunked body (chunks, the last chunk and the trailer section) and
// drops it. Every line must end in CR LF; a bare CR or LF, a chunk size that
// is not hexadecimal or does not fit in 64 bits, chunk data not followed by
// CR LF, or a malformed
// trailer field is kBad at once, so that nothing waits for a line end that
// a conforming client would have sent already.
class ChunkedBodyReader {
 public:
  enum class Status {
    kNeedMore,  // everything given has been used; more is needed
    kDone,      // the body has ended; what follows belongs to the next request
    kBad,       // malformed: 400, then close
    kTooLarge,  // the chunk data exceeds the body limit
  };

  // `body_limit`: the most chunk data accepted; `trailer_limit`: the most
  // bytes of the trailer section.
  ChunkedBodyReader(uint64_t body_limit, size_t trailer_limit)
      : body_left_(body_limit), trailer_left_(trailer_limit) {}

  // Takes what it can of `data`: sets `*used` to the bytes it has read (the
  // caller drops them) and says how the body stands. A line cut by the end of
  // `data` is left unread until more comes: call again with it and more.
  Status Read(std::string_view data, size_t* used);

 private:
  enum class State { kSizeLine, kData, kDataEnd, kTrailer, kDone };

  // Reads the line at the start of `rest` when it is whole (adding its
  // size to *used); kNeedMore also when it is not whole yet.
  Status ReadLine(std::string_view rest, size_t* used);
  Status ReadSizeLine(std::string_view line);
  Status ReadTrailerLine(std::string_view line);

  State state_ = State::kSizeLine;
  uint64_t chunk_left_ = 0;
  uint64_t body_left_;
  size_t trailer_left_;
};

}  // namespace kelto

namespace kelto::session {

// Bytes asked for by one read.
inline constexpr size_t kReadSize = 8192;

// Parses one request's header for what its answer depends on: the route of
// its target, HEAD or not, the version, Expect: 100-continue, and how its
// body is framed. A request with more than one Host field, or of HTTP/1.1
// without one, is malformed. No header is stored, so a request costs no
// allocation beyond a redirect's location (and a Transfer-Encoding's
// codings). The body is not parsed here: the session reads and drops it.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(const Router& router) : router_(router) {
    // The body limit is the session's to apply, after the framing is judged.
    body_limit(boost::none);
  }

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
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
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
};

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
