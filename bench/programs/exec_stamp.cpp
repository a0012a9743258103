// exec_stamp FIFO [PROGRAM ARG...]: writes the CLOCK_MONOTONIC time (8
// bytes, one write) into FIFO, then becomes PROGRAM with its arguments, in
// the same process (so PID 1 stays PID 1), with the signal mask and the
// environment as it got them; without a PROGRAM it ends there. The time is
// taken just before the exec, so what PROGRAM costs from its exec on, its
// loading included, falls after it.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: exec_stamp FIFO [PROGRAM ARG...]\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  if (fd >= 0) (void)::write(fd, &ns, sizeof ns);
  if (argc == 2) return 0;
  ::execv(argv[2], argv + 2);
  std::perror(argv[2]);
  return 127;
}
