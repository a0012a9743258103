// Backup names: splitting the active path, writing stamps, and telling a
// backup of one active file from every other name.
#include "launcher/shell_log/backup_name.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kelto::shell_log {
namespace {

using namespace std::chrono;

// Builds a time point from milliseconds since the Unix epoch; negative values lie before 1970.
TimePoint Ms(int64_t ms) { return TimePoint(milliseconds(ms)); }

// 2019-03-05T14:07:09.123 UTC.
constexpr int64_t kMarch5 = 1551794829123;

// The directory ends at the last slash and the extension starts at the last full stop after it, so
// the stop in logs/x.y is no extension while web.out.txt gives web.out and .txt. Without a slash
// the directory is a single stop, and a file in the root keeps the slash as its directory. A name
// that starts with its only stop has an empty stem.
TEST(SplitActivePath, PartsOfTheActivePath) {
  struct Case {
    std::string path, dir, stem, ext;
  };
  const Case cases[] = {
      {"/data/logs/frontend.log", "/data/logs", "frontend", ".log"},
      {"/data/logs/backend", "/data/logs", "backend", ""},
      {"/data/logs/web.out.txt", "/data/logs", "web.out", ".txt"},
      {"frontend.log", ".", "frontend", ".log"},
      {"logs/x.y/frontend", "logs/x.y", "frontend", ""},
      {"/frontend.log", "/", "frontend", ".log"},
      {"/data/logs/", "/data/logs", "", ""},
      {"/data/logs/.hidden", "/data/logs", "", ".hidden"},
  };
  for (const Case& c : cases) {
    const LogNames n = SplitActivePath(c.path);
    EXPECT_EQ(n.dir, c.dir) << c.path;
    EXPECT_EQ(n.stem, c.stem) << c.path;
    EXPECT_EQ(n.ext, c.ext) << c.path;
  }
}

TEST(BackupName, NamesOfTheBackups) {
  struct Case {
    std::string active, backup;
  };
  const Case cases[] = {
      {"/data/logs/frontend.log", "frontend-2019-03-05T14-07-09.123.log"},
      {"/data/logs/backend", "backend-2019-03-05T14-07-09.123"},
      {"/data/logs/web.out.txt", "web.out-2019-03-05T14-07-09.123.txt"},
  };
  // 14:07:09.123456: the microseconds do not reach the name.
  const auto t = floor<milliseconds>(sys_time<microseconds>(microseconds(kMarch5 * 1000 + 456)));
  // A backup name is the stem, a hyphen, the stamp and the extension, without the directory; with
  // no extension it ends at the stamp.
  for (const Case& c : cases) {
    const LogNames n = SplitActivePath(c.active);
    EXPECT_EQ(BackupName(n, FormatStamp(t, false)), c.backup) << c.active;
  }
}

TEST(FormatStamp, TwentyThreeCharactersMillisecondsCut) {
  struct Case {
    int64_t ms;
    std::string stamp;
  };
  // The values reach the edges of the format: the epoch itself, one millisecond before it, a leap
  // day and the last millisecond of year 9999. For -1 the division must round down, giving second
  // 59 and .999 of the day before; rounding towards zero would give a wrong or negative part.
  const Case cases[] = {
      {kMarch5, "2019-03-05T14-07-09.123"},
      {0, "1970-01-01T00-00-00.000"},
      {-1, "1969-12-31T23-59-59.999"},
      {1582959600000 + 999, "2020-02-29T07-00-00.999"},
      {253402300799999, "9999-12-31T23-59-59.999"},
  };
  for (const Case& c : cases) {
    const std::string stamp = FormatStamp(Ms(c.ms), false);
    EXPECT_EQ(stamp, c.stamp);
    // The width is fixed by zero padding: ten characters of date, the T, eight of time, the full
    // stop and three digits make 23.
    EXPECT_EQ(stamp.size(), kStampLength);
  }
  // .999999 of a second is cut to .999, never rounded into the next second.
  const auto late = sys_time<microseconds>(microseconds(kMarch5 * 1000 + 876'999));
  // kMarch5 already ends in .123, so adding 876,999 microseconds gives .999999 of the same second.
  EXPECT_EQ(FormatStamp(floor<milliseconds>(late), false), "2019-03-05T14-07-09.999");
}

// One name and what the parser should say of it. The compressed flag counts just for names that
// are backups, so rejected names leave it at its default.
struct NameCase {
  std::string name;
  bool backup;
  bool compressed = false;
};

// Checks a table of names against one stem and extension, with stamps read as UTC so that the
// machine's zone has no effect.
void ExpectNames(std::string_view stem, std::string_view ext,
                 std::initializer_list<NameCase> cases) {
  for (const NameCase& c : cases) {
    const auto match = ParseBackupName(c.name, stem, ext, false);
    EXPECT_EQ(match.has_value(), c.backup) << c.name;
    // A wrong match has already failed above; testing both keeps an empty result from being
    // dereferenced and avoids a second report for a name that should have been rejected.
    if (match && c.backup) {
      EXPECT_EQ(match->compressed, c.compressed) << c.name;
    }
  }
}

// A name must fit from its first character to its last: exact stem, one hyphen, a real calendar
// date and time, the extension, then at most one lower-case .gz. The hour may have one digit or
// two, though written stamps have two; the other fields have fixed widths. Year 2000 is a leap
// year and 1900 is not. The last name is 36 characters plus a NUL, so its length is given
// explicitly to keep that byte in the string.
TEST(ParseBackupName, WhichNamesAreBackupsOfFrontendLog) {
  ExpectNames("frontend", ".log",
              {
                  {"frontend-2019-03-05T14-07-09.123.log", true, false},
                  {"frontend-2019-03-05T14-07-09.123.log.gz", true, true},
                  {"frontend.log", false},
                  {"frontend.log.1", false},
                  {"frontend-old.log", false},
                  {"frontend-2019-03-05.log", false},
                  {"backend-2019-03-05T14-07-09.123.log", false},
                  {"frontend-", false},
                  {"frontend-.log", false},
                  {"frontend", false},
                  {"", false},
                  // Calendar dates.
                  {"frontend-2019-02-30T14-07-09.123.log", false},
                  {"frontend-2020-02-29T14-07-09.123.log", true},
                  {"frontend-2019-02-29T14-07-09.123.log", false},
                  {"frontend-2000-02-29T14-07-09.123.log", true},
                  {"frontend-1900-02-29T14-07-09.123.log", false},
                  {"frontend-2019-04-31T14-07-09.123.log", false},
                  {"frontend-2019-12-31T14-07-09.123.log", true},
                  {"frontend-2019-00-05T14-07-09.123.log", false},
                  {"frontend-2019-13-05T14-07-09.123.log", false},
                  {"frontend-2019-03-00T14-07-09.123.log", false},
                  {"frontend-0000-01-01T00-00-00.000.log", true},
                  // Time of day.
                  {"frontend-2019-03-05T7-07-09.123.log", true},
                  {"frontend-2019-03-05T07-07-09.123.log", true},
                  {"frontend-2019-03-05T0-00-00.000.log", true},
                  {"frontend-2019-03-05T23-59-59.999.log", true},
                  {"frontend-2019-03-05T24-07-09.123.log", false},
                  {"frontend-2019-03-05T007-07-09.123.log", false},
                  {"frontend-2019-03-05T-07-09.123.log", false},
                  {"frontend-2019-03-05T14-60-09.123.log", false},
                  {"frontend-2019-03-05T14-07-60.123.log", false},
                  {"frontend-2019-03-05T14-7-09.123.log", false},
                  {"frontend-2019-03-05T14-07-9.123.log", false},
                  // Milliseconds: exactly three digits.
                  {"frontend-2019-03-05T14-07-09.12.log", false},
                  {"frontend-2019-03-05T14-07-09.1234.log", false},
                  {"frontend-2019-03-05T14-07-09.log", false},
                  // Separators and anything more.
                  {"frontend-2019-03-05 14-07-09.123.log", false},
                  {"frontend-2019-03-05T14:07:09.123.log", false},
                  {"frontend-2019-03-05T14-07-09,123.log", false},
                  {"frontend-+019-03-05T14-07-09.123.log", false},
                  {"frontend-2019-03-05T14-07-09.123.log.gz.gz", false},
                  {"frontend-2019-03-05T14-07-09.123.gz", false},
                  {"frontend-2019-03-05T14-07-09.123.log.GZ", false},
                  {"frontend-2019-03-05T14-07-09.123.logx", false},
                  {"frontend-2019-03-05T14-07-09.123.log ", false},
                  {"frontend--2019-03-05T14-07-09.123.log", false},
                  {"Frontend-2019-03-05T14-07-09.123.log", false},
                  {"frontendx-2019-03-05T14-07-09.123.log", false},
                  {std::string("frontend-2019-03-05T14-07-09.123.log\0", 37), false},
              });
}

// With an empty extension the name must end right after the stamp or after .gz; .log is then
// surplus text and makes it a foreign name.
TEST(ParseBackupName, WithoutAnExtension) {
  ExpectNames("backend", "",
              {
                  {"backend-2019-03-05T14-07-09.123", true, false},
                  {"backend-2019-03-05T14-07-09.123.gz", true, true},
                  {"backend-2019-03-05T14-07-09.123.log", false},
                  {"backend", false},
                  {"backend-", false},
              });
}

// The extension is matched before the compression suffix is looked for. With extension .gz, one
// .gz is therefore the file's own and means plain, while two mean compressed.
TEST(ParseBackupName, ExtensionsWithFullStopsAndGz) {
  ExpectNames("web.out", ".txt",
              {
                  {"web.out-2019-03-05T14-07-09.123.txt", true, false},
                  {"web.out-2019-03-05T14-07-09.123.txt.gz", true, true},
                  {"web-2019-03-05T14-07-09.123.out.txt", false},
              });
  // An active file named "x.gz": its plain backups end in ".gz" themselves.
  ExpectNames("x", ".gz",
              {
                  {"x-2019-03-05T14-07-09.123.gz", true, false},
                  {"x-2019-03-05T14-07-09.123.gz.gz", true, true},
                  {"x-2019-03-05T14-07-09.123", false},
              });
}

// The stamp in the name gives the time, whether or not the backup is compressed. The second name
// has the one-digit hour 7 and must still give 07:00:00.999.
TEST(ParseBackupName, StampIsTheBackupsTime) {
  const auto plain =
      ParseBackupName("frontend-2019-03-05T14-07-09.123.log", "frontend", ".log", false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->stamp, Ms(kMarch5));
  const auto gz =
      ParseBackupName("frontend-2020-02-29T7-00-00.999.log.gz", "frontend", ".log", false);
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->stamp, Ms(1582959600000 + 999));
}

// Runs the body with the local zone set to `tz`, then puts the old one back.
class LocalZone {
 public:
  // The C library rereads TZ at tzset, so the call must follow setenv for the new zone to take
  // effect. The environment is shared by the whole process.
  explicit LocalZone(const char* tz) {
    const char* old = std::getenv("TZ");
    // The text is copied because the pointer from getenv may stop being valid once TZ is set
    // again.
    if (old) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Being a destructor, this also runs when an ASSERT leaves the test early, so later tests get
  // the old zone back.
  ~LocalZone() {
    // An unset TZ means the system's default zone, which differs from an empty value, so it is
    // removed again rather than set to empty text.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> old_;
};

TEST(Stamps, LocalTimeIsWrittenAndReadInTheLocalZone) {
  // In this notation the sign is the amount to add to local time to get UTC, so -02 lies east:
  // 14:07 UTC is 16:07 local.
  LocalZone zone("KLT-02");  // two hours ahead of UTC, no summer time
  const std::string stamp = FormatStamp(Ms(kMarch5), true);
  EXPECT_EQ(stamp, "2019-03-05T16-07-09.123");
  EXPECT_EQ(ParseStamp(stamp, true), Ms(kMarch5));
  // The same text read as UTC is two hours later.
  EXPECT_EQ(ParseStamp(stamp, false), Ms(kMarch5 + 2 * 3600 * 1000));
}

TEST(Stamps, RepeatedHourOfAFallBackGivesBothInstants) {
  // An hour ahead of UTC until 2019-03-05T14:07:09 UTC (15:07:09 local),
  // then UTC: local 14:07:09 to 15:07:09 comes twice.
  LocalZone zone("KST0KDT,0/0,63/15:07:09");
  // Dropping the 123 milliseconds leaves the whole second 14:07:09 UTC, the moment of the change.
  // In the zone rule day 63 counts from zero, so in 2019 it is 5 March (31 + 28 + 4), and its time
  // is given in the summer time still in force, 15:07:09.
  const int64_t change = kMarch5 - 123;
  const int64_t hour = 3600 * 1000;
  const std::string before = FormatStamp(Ms(change - 1000), true);
  const std::string after = FormatStamp(Ms(change + 1000), true);
  EXPECT_EQ(before, "2019-03-05T15-07-08.000");
  EXPECT_EQ(after, "2019-03-05T14-07-10.000");
  // The two stamps need opposite answers. 15:07:08 was made before the change, so the earlier
  // instant is right; 14:07:10 was made after it, so the later one is.
  for (const auto& [stamp, made] : {std::pair{before, change - 1000}, {after, change + 1000}}) {
    SCOPED_TRACE(stamp);
    const std::optional<StampTimes> times = ReadStamp(stamp, true);
    ASSERT_TRUE(times.has_value());
    ASSERT_TRUE(times->second.has_value());
    // The first instant is the earlier one, and the second follows by exactly the hour that the
    // clock went back.
    EXPECT_EQ(*times->second - times->first, std::chrono::milliseconds(hour));
    // Read near the moment it was made, either is that moment.
    EXPECT_EQ(times->Nearest(Ms(made + 20)), Ms(made));
    // The 20 milliseconds either way are tiny beside the hour between the two instants, so the
    // choice is clear from both sides.
    EXPECT_EQ(times->Nearest(Ms(made - 20)), Ms(made));
  }
  // Outside the repeated hour there is one instant.
  const std::optional<StampTimes> later =
      ReadStamp(FormatStamp(Ms(change + hour + 1000), true), true);
  ASSERT_TRUE(later.has_value());
  // Local time is now 15:07:10. Read as summer time it would be 14:07:10 UTC, when summer time had
  // already ended, so one reading remains.
  EXPECT_FALSE(later->second.has_value());
  EXPECT_EQ(later->first, Ms(change + hour + 1000));
  // A parsed name carries both instants as well: stamp holds the earlier and later the one an hour
  // after it.
  const auto match = ParseBackupName("frontend-" + before + ".log", "frontend", ".log", true);
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->stamp, Ms(change - 1000));
  EXPECT_EQ(match->later, Ms(change - 1000 + hour));
}

// Going to text and back must lose nothing at millisecond precision, checked in UTC, where no hour
// is repeated.
TEST(Stamps, FormatThenParseIsTheSameMillisecond) {
  for (int64_t ms : {int64_t{0}, kMarch5, int64_t{951782400000} /* 2000-02-29 */,
                     int64_t{4102444799999} /* 2099-12-31T23:59:59.999 */}) {
    EXPECT_EQ(ParseStamp(FormatStamp(Ms(ms), false), false), Ms(ms)) << ms;
  }
}

}  // namespace
}  // namespace kelto::shell_log
