// A child's end: its wait status, and the texts of the runner's errors for
// an exit status and for an ending signal.
#pragma once

#include <string>

#include "fsops/error.h"

namespace kelto {

// What the wait for a child gives.
struct ChildEnd {
  int status = 0;  // the wait status, valid when err is empty
  Error err;       // a failure to wait
};

// The description of signal `signo` ("killed" for 9, "segmentation fault"
// for 11), or "signal N" for a number without one (0, 32 and above).
std::string SignalDescription(int signo);

// The error for wait status `status` (as waitpid reports it): empty for exit
// status 0, "exit status N" for another exit status, "signal: DESCRIPTION"
// for an ending signal, with " (core dumped)" when a core image was left.
Error ChildEndError(int status);

}  // namespace kelto
