#include "launcher/shell_log_report.h"

#include <utility>

#include "fsops/path_check.h"
#include "launcher/console.h"

namespace kelto {

void ReportShellLogOnConsole(ShellLogWriter& writer, std::string who) {
  writer.SetReporter([who = std::move(who)](const ShellLogWriter::Health& turn) {
    // The path may hold a NUL (it is then refused as every path is), which
    // the console shows as the launcher's error texts do.
    const std::string head = who + " shell log '" + fsops::ShownPath(turn.path) + "' ";
    switch (turn.turn) {
      case ShellLogWriter::Health::kMoved:
        PrintLine(head + "moved or removed, opened anew.");
        break;
      case ShellLogWriter::Health::kFailing:
        PrintLine(head + "failed: ", turn.err.text());
        break;
      case ShellLogWriter::Health::kResumed:
        PrintLine(head + "resumed, " + std::to_string(turn.lost) + " bytes lost.");
        break;
      case ShellLogWriter::Health::kClosed:
        PrintLine(head + "closed, " + std::to_string(turn.lost) + " bytes lost.");
        break;
    }
  });
}

}  // namespace kelto
