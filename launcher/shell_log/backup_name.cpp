#include "launcher/shell_log/backup_name.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

namespace kelto::shell_log {

namespace {

using std::chrono::milliseconds;

// Civil fields of a stamp, as written or as read.
struct Fields {
  long long year = 0;  // wide enough for any year the C library gives
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

std::string FormatFields(const Fields& f) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d-%02d-%02d.%03d", f.year, f.month, f.day,
                f.hour, f.minute, f.second, f.millisecond);
  return buf;
}

// Reads exactly `count` ASCII digits at `pos`, advancing it.
bool ReadDigits(std::string_view text, size_t& pos, size_t count, int& value) {
  if (text.size() - pos < count) return false;
  int v = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += count;
  value = v;
  return true;
}

bool ReadChar(std::string_view text, size_t& pos, char expected) {
  if (pos >= text.size() || text[pos] != expected) return false;
  ++pos;
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<Fields> ReadFields(std::string_view s) {
  Fields f;
  size_t pos = 0;
  int year = 0;
  if (!ReadDigits(s, pos, 4, year) || !ReadChar(s, pos, '-') || !ReadDigits(s, pos, 2, f.month) ||
      !ReadChar(s, pos, '-') || !ReadDigits(s, pos, 2, f.day) || !ReadChar(s, pos, 'T')) {
    return std::nullopt;
  }
  f.year = year;
  // The hour alone may be written with one digit.
  const size_t hour_digits = (pos + 1 < s.size() && IsDigit(s[pos + 1])) ? 2 : 1;
  if (!ReadDigits(s, pos, hour_digits, f.hour) || !ReadChar(s, pos, '-') ||
      !ReadDigits(s, pos, 2, f.minute) || !ReadChar(s, pos, '-') ||
      !ReadDigits(s, pos, 2, f.second) || !ReadChar(s, pos, '.') ||
      !ReadDigits(s, pos, 3, f.millisecond) || pos != s.size()) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(f.month)),
                                         std::chrono::day(static_cast<unsigned>(f.day))};
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  return f;
}

// The instants, earliest first, at which the local clock showed the fields
// `f`, whose reading as UTC is `as_utc`: one, two where a change of the
// zone's offset repeats the hour, none where it skips it. Each offset in
// force within a day of the time is tried; two changes a day apart are
// unknown to any zone.
std::vector<time_t> LocalInstants(const Fields& f, long long as_utc) {
  std::vector<long> offsets;
  for (const long long around : {as_utc - 86400, as_utc, as_utc + 86400}) {
    const time_t t = static_cast<time_t>(around);
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr) continue;
    if (std::find(offsets.begin(), offsets.end(), tm.tm_gmtoff) == offsets.end()) {
      offsets.push_back(tm.tm_gmtoff);
    }
  }
  std::vector<time_t> instants;
  for (const long offset : offsets) {
    const time_t t = static_cast<time_t>(as_utc - offset);
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr || tm.tm_gmtoff != offset) continue;
    if (static_cast<long long>(tm.tm_year) + 1900 == f.year && tm.tm_mon + 1 == f.month &&
        tm.tm_mday == f.day && tm.tm_hour == f.hour && tm.tm_min == f.minute &&
        tm.tm_sec == f.second) {
      instants.push_back(t);
    }
  }
  std::sort(instants.begin(), instants.end());
  instants.erase(std::unique(instants.begin(), instants.end()), instants.end());
  return instants;
}

}  // namespace

LogNames SplitActivePath(const std::string& path) {
  const std::string_view whole = path;
  const size_t slash = whole.rfind('/');
  std::string_view dir = ".";
  std::string_view last = whole;
  if (slash != std::string_view::npos) {
    dir = slash == 0 ? whole.substr(0, 1) : whole.substr(0, slash);
    last = whole.substr(slash + 1);
  }
  const size_t dot = last.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? last : last.substr(0, dot);
  const std::string_view ext =
      dot == std::string_view::npos ? std::string_view() : last.substr(dot);
  return LogNames{std::string(dir), std::string(stem), std::string(ext)};
}

std::string FormatStamp(TimePoint t, bool local) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  // Both fail only for a time whose year does not fit the C library's int.
  if ((local ? localtime_r(&tt, &tm) : gmtime_r(&tt, &tm)) == nullptr) return "invalid-time";
  Fields f;
  f.year = static_cast<long long>(tm.tm_year) + 1900;
  f.month = tm.tm_mon + 1;
  f.day = tm.tm_mday;
  f.hour = tm.tm_hour;
  f.minute = tm.tm_min;
  f.second = tm.tm_sec;
  f.millisecond = static_cast<int>((t - secs).count());
  return FormatFields(f);
}

std::string BackupName(const LogNames& names, std::string_view stamp) {
  std::string name = names.stem;
  name += '-';
  name += stamp;
  name += names.ext;
  return name;
}

TimePoint StampTimes::Nearest(TimePoint hint) const {
  if (!second) return first;
  const auto from_first = hint > first ? hint - first : first - hint;
  const auto from_second = hint > *second ? hint - *second : *second - hint;
  return from_first <= from_second ? first : *second;
}

std::optional<StampTimes> ReadStamp(std::string_view stamp, bool local) {
  using namespace std::chrono;
  const std::optional<Fields> f = ReadFields(stamp);
  if (!f) return std::nullopt;
  const milliseconds fraction{f->millisecond};
  const sys_days day =
      year_month_day{year(static_cast<int>(f->year)), month(static_cast<unsigned>(f->month)),
                     std::chrono::day(static_cast<unsigned>(f->day))};
  const sys_seconds as_utc = day + hours(f->hour) + minutes(f->minute) + seconds(f->second);
  if (!local) return StampTimes{as_utc + fraction, std::nullopt};
  std::vector<time_t> instants = LocalInstants(*f, as_utc.time_since_epoch().count());
  if (instants.empty()) {
    // An hour the zone skips: mktime moves it by the change.
    struct tm tm {};
    tm.tm_year = static_cast<int>(f->year) - 1900;
    tm.tm_mon = f->month - 1;
    tm.tm_mday = f->day;
    tm.tm_hour = f->hour;
    tm.tm_min = f->minute;
    tm.tm_sec = f->second;
    tm.tm_isdst = -1;
    errno = 0;
    const time_t tt = mktime(&tm);
    // -1 is also a real second (1969-12-31T23:59:59 UTC); only errno tells.
    if (tt == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
    instants.push_back(tt);
  }
  StampTimes times{TimePoint(seconds(instants.front()) + fraction), std::nullopt};
  if (instants.size() > 1) times.second = TimePoint(seconds(instants.back()) + fraction);
  return times;
}

std::optional<TimePoint> ParseStamp(std::string_view stamp, bool local) {
  const std::optional<StampTimes> times = ReadStamp(stamp, local);
  if (!times) return std::nullopt;
  return times->first;
}

std::optional<BackupMatch> ParseBackupName(std::string_view name, std::string_view stem,
                                           std::string_view ext, bool local) {
  const size_t prefix = stem.size() + 1;
  if (name.size() < prefix || name.substr(0, stem.size()) != stem || name[stem.size()] != '-') {
    return std::nullopt;
  }
  const std::string_view rest = name.substr(prefix);
  // First try: the ending is E. Second, only when the first fails as a whole:
  // the ending is E followed by ".gz".
  for (const bool compressed : {false, true}) {
    const size_t ending = ext.size() + (compressed ? 3 : 0);
    if (rest.size() < ending) continue;
    const std::string_view tail = rest.substr(rest.size() - ending);
    if (tail.substr(0, ext.size()) != ext || (compressed && tail.substr(ext.size()) != ".gz")) {
      continue;
    }
    if (auto t = ReadStamp(rest.substr(0, rest.size() - ending), local)) {
      return BackupMatch{t->first, compressed, t->second};
    }
  }
  return std::nullopt;
}

}  // namespace kelto::shell_log
