/*
 * Turns a writer's health reports into single console lines, through a callback that runs under
 * the writer's lock.
 */
#include "launcher/shell_log_report.h"

#include <utility>

#include "launcher/console.h"

namespace kelto {

void ReportShellLogOnConsole(ShellLogWriter& writer, std::string who) {
  writer.SetReporter([who = std::move(who)](const ShellLogWriter::Health& turn) {
    const std::string head = who + " shell log '" + turn.path + "' ";
    // Tested first: a moved turn has `failing` false too and would otherwise print as resumed.
    if (turn.moved) {
      PrintLine(head + "moved or removed, opened anew.");
    } else if (turn.failing) {
      PrintLine(head + "failed: ", turn.err.text());
    } else {
      PrintLine(head + "resumed, " + std::to_string(turn.lost) + " bytes lost.");
    }
  });
}

}  // namespace kelto
