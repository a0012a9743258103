// Console lines about the services' log files.
#pragma once

#include <string>

#include "launcher/shell_log/shell_log_writer.h"

namespace kelto {

// From now on `writer` prints one line when its writes begin to fail, one
// when they reach the file again, and one when the path no longer named its
// file and was opened anew, naming `who` (the service or services that
// write through it) and the file:
//   "<who> shell log '<file>' failed:  <error>"
//   "<who> shell log '<file>' resumed, <N> bytes lost."
//   "<who> shell log '<file>' moved or removed, opened anew."
// Replaces what `writer` reported to before. Thread-safe.
void ReportShellLogOnConsole(ShellLogWriter& writer, std::string who);

}  // namespace kelto
