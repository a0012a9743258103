#include "launcher/failure_server/http_date.h"

#include <time.h>

#include <string_view>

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

}  // namespace kelto
