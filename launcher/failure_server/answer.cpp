#include "launcher/failure_server/answer.h"

#include <time.h>

#include <boost/beast/http/status.hpp>
#include <utility>

#include "launcher/failure_server/mime_sniff.h"

namespace kelto {

namespace {

void FormatDateLine(time_t now, DateLine* line) {
  static constexpr const char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  struct tm t;
  ::gmtime_r(&now, &t);
  char* p = line->data();
  auto put = [&p](std::string_view text) {
    for (char c : text) *p++ = c;
  };
  auto two_digits = [&p](int v) {
    *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  put("Date: ");
  put(std::string_view(kDays + 3 * t.tm_wday, 3));
  put(", ");
  two_digits(t.tm_mday);
  *p++ = ' ';
  put(std::string_view(kMonths + 3 * t.tm_mon, 3));
  *p++ = ' ';
  int year = (t.tm_year + 1900) % 10000;  // four digits keep the line's length fixed
  two_digits(year / 100);
  two_digits(year % 100);
  *p++ = ' ';
  two_digits(t.tm_hour);
  *p++ = ':';
  two_digits(t.tm_min);
  *p++ = ':';
  two_digits(t.tm_sec);
  put(" GMT\r\n");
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
  std::string head = "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  head += "\r\n";
  if (!location.empty()) {
    head += "Location: ";
    head += location;
    head += "\r\n";
  }
  if (!content_type.empty()) {
    head += "Content-Type: ";
    head += content_type;
    head += "\r\n";
  }
  head += "Content-Length: ";
  head += std::to_string(content_length);
  head += "\r\n";
  return head;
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

CannedResponse::CannedResponse(int status, std::string body)
    : CannedResponse(status, std::move(body), nullptr) {}

CannedResponse::CannedResponse(int status, std::string owned, const std::string_view* lasting)
    : status_(status), owned_(std::move(owned)), body_(lasting ? *lasting : owned_) {
  head_ = AnswerHead(status_, body_.empty() ? std::string() : SniffContentType(body_), {},
                     body_.size());
}

}  // namespace kelto
