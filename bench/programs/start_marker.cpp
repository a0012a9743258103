// The service of the start and rest measurements: once running, it writes
// the CLOCK_MONOTONIC time of its start (8 bytes, one write) into the FIFO
// /data/ready, if there is one, and then sleeps until it is killed. It takes
// no arguments, as a service gets none, so it runs alike under every init.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

int main() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  const int fd = ::open("/data/ready", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    (void)::write(fd, &ns, sizeof ns);
    ::close(fd);
  }
  for (;;) ::pause();
}
