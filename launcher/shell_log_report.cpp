#include "launcher/shell_log_report.h"

#include <utility>

#include "launcher/console.h"

namespace kelto {

void ReportShellLogOnConsole(ShellLogWriter& writer, std::string who) {
  writer.SetReporter([who = std::move(who)](const ShellLogWriter::Health& turn) {
    const std::string head = who + " shell log '" + turn.path + "' ";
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
