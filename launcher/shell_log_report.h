// Console lines about the services' log files.
#pragma once

#include <string>

#include "launcher/shell_log/shell_log_writer.h"

namespace kelto {

// From now on `writer` prints one line when its writes begin to fail, one
// when they reach the file again, one when the path no longer named its
// file and was opened anew, and one when it is closed with bytes lost that
// no "resumed" line told, naming `who` (the service or services that write
// through it) and the file (each NUL of its name shown as "\0"):
//   "<who> shell log '<file>' failed:  <error>"
//   "<who> shell log '<file>' resumed, <N> bytes lost."
//   "<who> shell log '<file>' moved or removed, opened anew."
//   "<who> shell log '<file>' closed, <N> bytes lost."
// Replaces what `writer` reported to before. Thread-safe.
void ReportShellLogOnConsole(ShellLogWriter& writer, std::string who);

}  // namespace kelto
