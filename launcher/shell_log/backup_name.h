// Names of a log file's backups: how an active file's path splits into the
// parts a backup's name is made from, the 23-character stamp, and the
// recogniser that tells a backup of this file from every other name.
//
// For an active file P with directory D, last element "<S><E>" (E from the
// last full stop of the last element, or empty), a backup is
// D/"<S>-<stamp><E>" and a compressed backup the same name with ".gz" added.
// The stamp is "YYYY-MM-DDTHH-MM-SS.mmm".
//
// All functions are pure apart from reading the local time zone, and safe to
// call from several threads at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kelto::shell_log {

// A moment to the millisecond, the resolution of a stamp.
using TimePoint = std::chrono::sys_time<std::chrono::milliseconds>;

// The parts of an active file's path that its backups' names are made of.
struct LogNames {
  std::string dir;   // D: "." when the path has no slash, "/" for a file in the root
  std::string stem;  // S
  std::string ext;   // E, with its full stop; empty when the last element has none
};

// Splits `path` into D, S and E. Never fails; a path ending in a slash has an
// empty last element, so S and E are empty.
LogNames SplitActivePath(const std::string& path);

// Length of every stamp FormatStamp writes.
inline constexpr size_t kStampLength = 23;

// "YYYY-MM-DDTHH-MM-SS.mmm" for `t` in UTC, or in the local time zone when
// `local`. The milliseconds are cut, not rounded. A time whose year lies
// outside 0000-9999 gives a text that the recogniser never accepts.
std::string FormatStamp(TimePoint t, bool local);

// "<S>-<stamp><E>": the name (not the path) of a backup.
std::string BackupName(const LogNames& names, std::string_view stamp);

// The instants a stamp stands for.
struct StampTimes {
  TimePoint first;
  // When a local stamp lies in the hour that a change of the zone's offset
  // repeats (daylight saving's fall-back), the later of the two instants the
  // clock showed it; `first` is then the earlier.
  std::optional<TimePoint> second;

  // The one instant, or of two the nearer to `hint` (the backup's
  // modification time: a backup is written just before it is renamed).
  TimePoint Nearest(TimePoint hint) const;
};

// The time a stamp stands for, or nullopt when `stamp` is not exactly a stamp:
// four-digit year, two-digit month 01-12, two-digit day that exists in that
// month (leap years by the Gregorian rule), hour 0-23 with one or two digits,
// two-digit minute and second 00-59, a full stop and exactly three digits.
// Read as UTC, or as local time when `local`. A local time that the zone
// repeats gives both instants; one that it skips is resolved by the C
// library's mktime.
std::optional<StampTimes> ReadStamp(std::string_view stamp, bool local);

// ReadStamp's first instant.
std::optional<TimePoint> ParseStamp(std::string_view stamp, bool local);

struct BackupMatch {
  TimePoint stamp;          // the stamp's instant (of two, the earlier)
  bool compressed = false;  // the name is a backup's name followed by ".gz"
  // The later instant of a local stamp in a repeated hour (StampTimes).
  std::optional<TimePoint> later;
};

// Whether `name` is a backup of the active file with stem `stem` and
// extension `ext`: "<stem>-" then a stamp then `ext` (first try), or failing
// that "<stem>-" then a stamp then `ext` and ".gz" (second try).
std::optional<BackupMatch> ParseBackupName(std::string_view name, std::string_view stem,
                                           std::string_view ext, bool local);

}  // namespace kelto::shell_log
