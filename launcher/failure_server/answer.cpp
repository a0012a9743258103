#include "launcher/failure_server/answer.h"

#include <time.h>

#include <boost/beast/http/status.hpp>
#include <cstdio>
#include <cstring>
#include <utility>

#include "launcher/failure_server/mime_sniff.h"

namespace kelto {

namespace {

void FormatDateLine(time_t now, DateLine* line) {
  static constexpr const char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  struct tm t;
  ::gmtime_r(&now, &t);
  // gmtime's fields, and four digits of the year, fill exactly kDateLineSize
  // bytes; the buffer has room for any int the format could be given.
  char text[80];
  std::snprintf(text, sizeof text, "Date: %.3s, %02d %.3s %04d %02d:%02d:%02d GMT\r\n",
                kDays + 3 * t.tm_wday, t.tm_mday, kMonths + 3 * t.tm_mon,
                (t.tm_year + 1900) % 10000, t.tm_hour, t.tm_min, t.tm_sec);
  std::memcpy(line->data(), text, kDateLineSize);
}

constexpr std::string_view kConnectionLines[] = {
    "",
    "Connection: keep-alive\r\n",
    "Connection: close\r\n",
};

}  // namespace

void CurrentDateLine(DateLine* line) {
  // Each thread keeps its own copy, so no lock is taken on the answer path.
  thread_local time_t cached_second = -1;
  thread_local DateLine cached_line;
  time_t now = ::time(nullptr);
  if (now != cached_second) {
    FormatDateLine(now, &cached_line);
    cached_second = now;
  }
  *line = cached_line;
}

std::string AnswerHead(int status, std::string_view content_type, std::string_view location,
                       size_t content_length) {
  namespace http = boost::beast::http;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
  if (!location.empty()) head += "Location: " + std::string(location) + "\r\n";
  if (!content_type.empty()) head += "Content-Type: " + std::string(content_type) + "\r\n";
  return head + "Content-Length: " + std::to_string(content_length) + "\r\n";
}

AnswerBuffers ComposeAnswer(std::string_view head, const DateLine& date,
                            ConnectionHeader connection, std::string_view body, bool head_request) {
  namespace asio = boost::asio;
  std::string_view connection_line = kConnectionLines[static_cast<int>(connection)];
  return AnswerBuffers{
      asio::buffer(head.data(), head.size()),
      asio::buffer(date.data(), date.size()),
      asio::buffer(connection_line.data(), connection_line.size()),
      asio::buffer("\r\n", 2),
      head_request ? asio::const_buffer() : asio::buffer(body.data(), body.size()),
  };
}

CannedResponse::CannedResponse(int status, std::string_view body)
    : status_(status),
      body_(body),
      head_(AnswerHead(status, body.empty() ? std::string() : SniffContentType(body), {},
                       body.size())) {}

}  // namespace kelto
