#include "launcher/shell_log_settings.h"

#include <algorithm>

#include "launcher/shell_log/active_path.h"

namespace kelto {

namespace {

constexpr int64_t kMegabyte = 1'048'576;
constexpr int32_t kDefaultMegabytes = 100;

}  // namespace

shell_log::Settings ShellLogSettings(const ShellLogJSON& json) {
  shell_log::Settings s;
  s.path = shell_log::ActiveLogPath(json.FileName);
  s.max_bytes =
      static_cast<int64_t>(json.MaxSize == 0 ? kDefaultMegabytes : json.MaxSize) * kMegabyte;
  s.max_backups = std::max(json.MaxBackups, 0);
  s.max_age = std::chrono::hours(24) * std::max<int64_t>(json.MaxAge, 0);
  s.local_time = json.UseLocalTime;
  s.compress = json.Compress;
  return s;
}

}  // namespace kelto
