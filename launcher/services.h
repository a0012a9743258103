// The frontend and backend services: each started once, as a child process,
// with its own log writer.
#pragma once

#include <memory>

#include "launcher/config/config.h"
#include "launcher/shell_log/shell_log_writer.h"

namespace kelto {

// The services' log writers; set once by their start operation, never
// replaced. When both services name the same log file they hold one and the
// same writer. The last service of a writer to end closes it (Close), which
// tells what its log lost since it last told.
extern std::shared_ptr<ShellLogWriter> FrontendShellLogger;
extern std::shared_ptr<ShellLogWriter> BackendShellLogger;

// A new writer with exactly the settings of `settings`.
std::shared_ptr<ShellLogWriter> InitLogger(const ShellLogJSON& settings);

// Start the frontend (then the backend) if it is enabled and its entry
// exists as written or, for a name without "/", is found in the launcher's
// PATH; return at once. A started service is counted in runningServices;
// its child is spawned on the calling thread, which returns once the child
// executes its program (or has failed to), and the rest of its run (the
// output, the end) is a task's of its own, which reports a failed run and
// makes done.
void StartFrontend();
void StartBackend();

// For the main thread at the launcher's end, once runningServices is zero:
// joins the service tasks (each has made done, its last step), gives up a
// gzip in progress (GiveUpCompressing: no .gz is named, the backup stays)
// and ends the log writers' housekeeping threads.
void EndServiceThreads();

}  // namespace kelto
