#include "launcher/inherited_state.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "fsops/unique_fd.h"

namespace kelto {

namespace {

void SetDisposition(int signo, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(signo, &action, nullptr);
}

// Opens something harmless on `fd` when it is not open. The descriptors
// below it are open already, so the lowest free number the system hands out
// is `fd` itself.
void FillIfClosed(int fd) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
  int got = ::open("/dev/null", O_RDWR | O_NOCTTY);
  if (got < 0) got = ::open("/", O_RDONLY | O_DIRECTORY);
  // Another number cannot come while the lower descriptors are open; a
  // stray one is not kept if it does.
  if (got != fd) (void)fsops::UniqueFd(got).Close();
}

}  // namespace

void ResetInheritedState() {
  // Blocked first, so that none can come with its default effect meanwhile.
  // Setting the default effect keeps a pending stop signal: only a signal
  // whose default is to be ignored is discarded (SIGCHLD, which InitPid1
  // makes up for by looking for ended children once).
  sigset_t taken_later;
  sigemptyset(&taken_later);
  for (int signo : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&taken_later, signo);
  (void)::sigprocmask(SIG_SETMASK, &taken_later, nullptr);
  for (int signo : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) SetDisposition(signo, SIG_DFL);
  SetDisposition(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) FillIfClosed(fd);
}

}  // namespace kelto
