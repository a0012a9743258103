// Console lines about the services' log files.
#pragma once

#include <string>

#include "launcher/shell_log/shell_log_writer.h"

namespace kelto {

// From now on `writer` prints one line when its writes begin to fail and one
// when they reach the file again, naming `who` (the service or services that
// write through it) and the file:
//   "<who> shell log '<file>' failed:  <error>"
//   "<who> shell log '<file>' resumed, <N> bytes lost."
// Replaces what `writer` reported to before. Thread-safe.
void ReportShellLogOnConsole(ShellLogWriter& writer, std::string who);

}  // namespace kelto
