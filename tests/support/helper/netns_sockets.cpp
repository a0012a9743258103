// netns_sockets PID: makes sockets in the network namespace of process PID
// and hands them to its parent.
//
// The test process cannot make them itself when it is not root: joining a
// network namespace that a sandbox's user namespace owns takes joining that
// user namespace first, which the kernel allows only to a single-threaded
// process (and a test process has threads). This program is single-threaded,
// is owned by the same user as the sandbox's user namespace, and so may join
// it and then its network namespace. A socket belongs for good to the
// namespace it was made in, so the parent can bind, listen and connect with
// it as with any other.
//
// Channel: descriptor 3, a SOCK_SEQPACKET unix socket. First this program
// sends one Hello (status 0 when both namespaces were joined, else the errno
// of the step named in `step`); then, for each Request it receives, one Reply,
// with the new socket attached (SCM_RIGHTS) when `error` is 0. It ends when
// the parent closes its end.
#include <fcntl.h>
#include <linux/nsfs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/helper/netns_sockets_protocol.h"

namespace {

using kelto::testing::netns_sockets::Hello;
using kelto::testing::netns_sockets::Reply;
using kelto::testing::netns_sockets::Request;

constexpr int kChannel = 3;

void Send(const void* data, size_t size, int attach = -1) {
  iovec iov{const_cast<void*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (attach >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &attach, sizeof(int));
  }
  while (::sendmsg(kChannel, &msg, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) std::exit(1);  // the parent is gone
  }
}

[[noreturn]] void Fail(const char* step, int err) {
  Hello hello{};
  hello.status = err;
  std::snprintf(hello.step, sizeof hello.step, "%s", step);
  Send(&hello, sizeof hello);
  std::exit(1);
}

bool SameObject(int a, int b) {
  struct stat sa, sb;
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

int main(int argc, char** argv) {
  // Descriptors the test process let slip through would stay open here for
  // the sandbox's whole life.
  ::close_range(kChannel + 1, ~0U, 0);
  if (argc != 2) Fail("usage: netns_sockets PID", EINVAL);
  const std::string proc = std::string("/proc/") + argv[1] + "/ns/";
  int net = ::open((proc + "net").c_str(), O_RDONLY | O_CLOEXEC);
  if (net < 0) Fail("open the sandbox's network namespace", errno);
  // The user namespace to join is the one that owns the network namespace,
  // not necessarily PID's own: bubblewrap may put its child into a further
  // user namespace below the one it made the other namespaces in.
  int user = ::ioctl(net, NS_GET_USERNS);
  if (user < 0) Fail("find the owner of the network namespace", errno);
  int own_user = ::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC);
  if (own_user < 0) Fail("open this process's user namespace", errno);
  // Root runs the sandbox in the machine's user namespace, which may not be
  // joined again (and need not be).
  if (!SameObject(user, own_user) && ::setns(user, CLONE_NEWUSER) != 0) {
    Fail("join the sandbox's user namespace", errno);
  }
  if (::setns(net, CLONE_NEWNET) != 0) Fail("join the sandbox's network namespace", errno);
  ::close(user);
  ::close(net);
  ::close(own_user);
  Hello hello{};
  Send(&hello, sizeof hello);

  for (;;) {
    Request req;
    ssize_t n = ::recv(kChannel, &req, sizeof req, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof req)) return 0;  // closed (or garbled): done
    Reply reply{};
    int fd = ::socket(req.domain, req.type, req.protocol);
    if (fd < 0) reply.error = errno;
    Send(&reply, sizeof reply, fd);
    if (fd >= 0) ::close(fd);
  }
}
