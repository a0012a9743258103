#include "tests/support/privileges.h"

#include <unistd.h>

#include <fstream>
#include <string>

namespace kelto::testing {

bool HasCapability(int cap) {
  // The thread's own status: capabilities are a property of each thread.
  std::ifstream in("/proc/thread-self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("CapEff:", 0) == 0) {
      const unsigned long long set = std::stoull(line.substr(7), nullptr, 16);
      return cap >= 0 && cap < 64 && ((set >> cap) & 1) != 0;
    }
  }
  return false;
}

TestOwner OwnerOrSelf(uid_t uid, gid_t gid) {
  if (HasCapability(CAP_CHOWN)) return {uid, gid, true};
  return {::getuid(), ::getgid(), false};
}

}  // namespace kelto::testing
