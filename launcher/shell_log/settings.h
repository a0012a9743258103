// The settings of one log writer and its housekeeping, every value checked
// and in the unit the code uses. Made once from the configuration
// (ShellLogSettings, launcher/shell_log_settings.h); the writer and its
// housekeeping take each value as it stands and never ask again what a zero
// or a negative value meant.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kelto::shell_log {

struct Settings {
  // The active file's path (the default one already put in place of none).
  std::string path;
  // The active file's size limit in bytes. Negative: every write is refused.
  int64_t max_bytes = 100 * 1'048'576;
  // How many backups (a backup and its compressed twin counting once) stay;
  // 0: no limit by count.
  int32_t max_backups = 0;
  // Backups stamped longer ago than this are deleted; zero: no limit by age.
  std::chrono::hours max_age{0};
  bool local_time = false;  // backup stamps in local time, else in UTC
  bool compress = false;    // backups are gzipped

  // Whether a housekeeping run has anything to do at all.
  bool Housekeeps() const { return max_backups > 0 || max_age > std::chrono::hours(0) || compress; }
  // The room an active file may take: its limit, or 0 when it takes none.
  uint64_t ActiveRoom() const { return max_bytes > 0 ? static_cast<uint64_t>(max_bytes) : 0; }
};

}  // namespace kelto::shell_log
