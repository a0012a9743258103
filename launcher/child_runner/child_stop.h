// How the launcher's stop treats one child: the signal its process group
// gets, and how long it is given before the SIGKILL.
#pragma once

#include <chrono>
#include <optional>

namespace kelto {

struct ChildStop {
  // The signal the child's group gets when the launcher stops; 0 for the
  // signal that the launcher got.
  int signal = 0;
  // How long the stop waits for it, at least, before the SIGKILL; empty for
  // the launcher's own grace period.
  std::optional<std::chrono::seconds> grace;
};

}  // namespace kelto
