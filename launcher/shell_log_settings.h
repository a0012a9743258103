// Turning a service's "shell_log" configuration into its log writer's
// settings.
#pragma once

#include "launcher/config/config.h"
#include "launcher/shell_log/settings.h"

namespace kelto {

// The one place where what a configured value means is worked out:
//  - "file" empty: the default path under $TMPDIR (shell_log::ActiveLogPath),
//    read from the environment now;
//  - "max_size" in megabytes of 1,048,576 bytes, 0 standing for 100, a
//    negative value kept negative (every write refused); cannot overflow;
//  - "max_backups" and "max_age" (days) at 0 or below: no limit.
shell_log::Settings ShellLogSettings(const ShellLogJSON& json);

}  // namespace kelto
