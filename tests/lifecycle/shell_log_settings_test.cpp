// What each configured "shell_log" value means to the log writer.
#include "launcher/shell_log_settings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

namespace kelto::testing {
namespace {

using std::chrono::hours;

TEST(ShellLogSettings, EachValueInItsFinalUnit) {
  struct Case {
    const char* what;
    ShellLogJSON json;
    int64_t max_bytes;
    int32_t max_backups;
    hours max_age;
  };
  const auto json = [](int32_t size, int32_t backups, int32_t age) {
    ShellLogJSON j;
    j.FileName = "/logs/frontend.log";
    j.MaxSize = size;
    j.MaxBackups = backups;
    j.MaxAge = age;
    return j;
  };
  const Case cases[] = {
      {"all zero", json(0, 0, 0), 100 * 1'048'576, 0, hours(0)},
      {"one of each", json(1, 1, 1), 1'048'576, 1, hours(24)},
      {"negative", json(-1, -1, -1), -1'048'576, 0, hours(0)},
      {"the smallest", json(INT32_MIN, INT32_MIN, INT32_MIN), int64_t{INT32_MIN} * 1'048'576, 0,
       hours(0)},
      {"the largest", json(INT32_MAX, INT32_MAX, INT32_MAX), int64_t{INT32_MAX} * 1'048'576,
       INT32_MAX, hours(int64_t{INT32_MAX} * 24)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const shell_log::Settings s = ShellLogSettings(c.json);
    EXPECT_EQ(s.path, "/logs/frontend.log");
    EXPECT_EQ(s.max_bytes, c.max_bytes);
    EXPECT_EQ(s.max_backups, c.max_backups);
    EXPECT_EQ(s.max_age, c.max_age);
  }
}

TEST(ShellLogSettings, SwitchesAndTheDefaultPath) {
  const char* old = std::getenv("TMPDIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TMPDIR", "/run/logs", 1);
  ShellLogJSON j;
  j.UseLocalTime = true;
  j.Compress = true;
  const shell_log::Settings s = ShellLogSettings(j);
  EXPECT_EQ(s.path, "/run/logs/" + std::string(program_invocation_short_name) + "-shell.log");
  EXPECT_TRUE(s.local_time);
  EXPECT_TRUE(s.compress);
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace kelto::testing
