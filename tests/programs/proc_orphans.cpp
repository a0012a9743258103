// A service that leaves 100 orphaned grandchildren, which end soon after,
// and then runs on until the marker "stop" appears. Marker "orphaned" tells
// that the orphans exist (or have already ended).
#include <sys/wait.h>
#include <unistd.h>

#include "proc_marker.h"

int main() {
  pid_t middle = ::fork();
  if (middle < 0) return 1;
  if (middle == 0) {
    pid_t self = ::getpid();
    for (int i = 0; i < 100; ++i) {
      pid_t orphan = ::fork();
      if (orphan == 0) {
        // Away from the service's output, so the run never waits for them.
        int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        // End once orphaned (bounded, should the parent linger).
        for (int wait = 0; wait < 5000 && ::getppid() == self; ++wait) ::usleep(1000);
        ::_exit(0);
      }
    }
    ::_exit(0);
  }
  int status;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  proc_marker::Say("orphans left\n");
  proc_marker::Touch("orphaned");
  for (int wait = 0; wait < 120000 && !proc_marker::Exists("stop"); ++wait) ::usleep(1000);
  return 0;
}
