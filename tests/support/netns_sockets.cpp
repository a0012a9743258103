/*
 * Creates sockets through a helper process and receives them as descriptors over a Unix socket
 * pair. Start forks the helper, passes it one end of the pair as descriptor 3 and waits for its
 * Hello before it hands out an object. From then on Socket exchanges one Request for one Reply
 * under a mutex. __wrap_socket looks at the calling thread's t_source, which ScopedSocketSource
 * sets and restores, and goes either to that object or to the real socket(2).
 */
#include "tests/support/netns_sockets.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/helper/netns_sockets_protocol.h"

// The real socket(2); every reference to `socket` in a test executable is
// bound to __wrap_socket below instead (the linker's --wrap=socket).
extern "C" int __real_socket(int domain, int type, int protocol);

namespace kelto::testing {

namespace {

using netns_sockets::Hello;
using netns_sockets::Reply;
using netns_sockets::Request;

thread_local NetnsSockets* t_source = nullptr;

// Generous: the helper only opens two files and joins two namespaces, but
// the machine may be loaded with other builds and tests.
constexpr int kHelloTimeoutMs = 60000;

std::string Describe(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

}  // namespace

std::unique_ptr<NetnsSockets> NetnsSockets::Start(pid_t pid, std::string* error, bool* gone) {
  *gone = false;
  int pair[2];
  // SOCK_SEQPACKET keeps message boundaries, so one recv yields one whole struct and comparing its
  // size is enough of a check.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    *error = Describe("socketpair", errno);
    return nullptr;
  }
  // The strings are built before the fork, since allocating in the child could block on a heap
  // lock that another thread held.
  std::string program = KELTO_NETNS_SOCKETS_BIN;
  std::string pid_text = std::to_string(pid);
  char* argv[] = {program.data(), pid_text.data(), nullptr};
  char* envp[] = {nullptr};

  // Only async-signal-safe calls between fork and exec: the test process
  // has other threads.
  pid_t helper = ::fork();
  if (helper < 0) {
    *error = Describe("fork", errno);
    ::close(pair[0]);
    ::close(pair[1]);
    return nullptr;
  }
  if (helper == 0) {
    // dup2 gives the copy no close-on-exec flag, but dup2(3, 3) changes nothing, so in that case
    // the flag is cleared by hand.
    if (pair[1] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(pair[1], 3);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  ::close(pair[1]);
  // From here the object owns the channel and the child: each early return below closes the one
  // and reaps the other through the destructor.
  std::unique_ptr<NetnsSockets> sockets(new NetnsSockets(pair[0], helper));

  pollfd p{pair[0], POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, kHelloTimeoutMs)) < 0 && errno == EINTR) {
  }
  Hello hello{};
  ssize_t n = ready > 0 ? ::recv(pair[0], &hello, sizeof hello, 0) : -1;
  if (n != static_cast<ssize_t>(sizeof hello)) {
    *error = ready == 0 ? "the helper " + program + " did not answer in time"
                        : "the helper " + program + " ended without a word (not built?)";
    return nullptr;
  }
  if (hello.status != 0) {
    hello.step[sizeof hello.step - 1] = '\0';
    *error = Describe(hello.step, hello.status);
    *gone = hello.status == ENOENT || hello.status == ESRCH;
    return nullptr;
  }
  return sockets;
}

NetnsSockets::~NetnsSockets() {
  ::close(channel_);
  int status;
  while (::waitpid(helper_, &status, 0) < 0 && errno == EINTR) {
  }
}

int NetnsSockets::Socket(int domain, int type, int protocol) {
  std::lock_guard lock(mu_);
  Request req{domain, type, protocol};
  while (::send(channel_, &req, sizeof req, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) return -1;
  }
  Reply reply{};
  iovec iov{&reply, sizeof reply};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  // Close-on-exec does not travel with a passed descriptor, so it is asked for again on receipt,
  // which leaves no moment in which another thread's fork and exec could inherit the socket.
  while ((n = ::recvmsg(channel_, &msg, (type & SOCK_CLOEXEC) ? MSG_CMSG_CLOEXEC : 0)) < 0 &&
         errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof reply)) {
    errno = n < 0 ? errno : ECONNRESET;
    return -1;
  }
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  // A success needs both a zero error and a passed descriptor; an error of the helper's becomes
  // errno here, as if socket(2) had failed in this process.
  if (reply.error != 0 || c == nullptr || c->cmsg_type != SCM_RIGHTS) {
    errno = reply.error != 0 ? reply.error : EPROTO;
    return -1;
  }
  int fd;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

ScopedSocketSource::ScopedSocketSource(NetnsSockets* source) : previous_(t_source) {
  t_source = source;
}

ScopedSocketSource::~ScopedSocketSource() { t_source = previous_; }

}  // namespace kelto::testing

extern "C" int __wrap_socket(int domain, int type, int protocol) {
  if (kelto::testing::NetnsSockets* source = kelto::testing::t_source) {
    return source->Socket(domain, type, protocol);
  }
  return __real_socket(domain, type, protocol);
}
