// HTTP answers built once and written many times, and the Date line they
// carry.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace kelto {

// "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n": the header line, with its line
// end, always this long.
constexpr size_t kDateLineSize = 37;
using DateLine = std::array<char, kDateLineSize>;

// Copies the Date line for the current second into *line. The text is
// formatted at most once a second on each thread and copied otherwise.
// Thread-safe.
void CurrentDateLine(DateLine* line);

// The Connection header an answer carries: none (HTTP/1.1 keep-alive),
// "keep-alive" (HTTP/1.0 keep-alive) or "close" (the server closes after it).
enum class ConnectionHeader { kNone, kKeepAlive, kClose };

// The buffers of one answer: head, Date line, Connection line, the empty
// line, body.
using AnswerBuffers = std::array<boost::asio::const_buffer, 5>;

// The status line and the headers before Date, e.g. "HTTP/1.1 502 Bad
// Gateway\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length:
// 22\r\n". Content-Type is left out when `content_type` is empty, Location
// when `location` is empty.
std::string AnswerHead(int status, std::string_view content_type, std::string_view location,
                       size_t content_length);

// The buffers of an answer whose head is `head`, for a request of method
// HEAD when `head_request` (the body is left out; its length stays in the
// head). `head`, `date` and `body` must outlive the write.
AnswerBuffers ComposeAnswer(std::string_view head, const DateLine& date,
                            ConnectionHeader connection, std::string_view body, bool head_request);

// An answer that never changes: status, body and a Content-Type sniffed from
// the body (none for an empty body). Immutable; safe to share among threads.
class CannedResponse {
 public:
  // `body` must stay unchanged as long as the answer lives: the answer
  // refers to it.
  CannedResponse(int status, std::string_view body);
  CannedResponse(const CannedResponse&) = delete;
  CannedResponse& operator=(const CannedResponse&) = delete;

  int status() const { return status_; }
  const std::string& head() const { return head_; }
  std::string_view body() const { return body_; }

  AnswerBuffers Buffers(const DateLine& date, ConnectionHeader connection,
                        bool head_request) const {
    return ComposeAnswer(head_, date, connection, body_, head_request);
  }

 private:
  int status_;
  std::string_view body_;
  std::string head_;
};

}  // namespace kelto
