#include "launcher/failure_server/socket_events.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

namespace kelto {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Ready sockets taken from the set at once.
constexpr int kBatch = 256;

}  // namespace

asio::execution_context::id SocketEvents::id;

SocketEvents::SocketEvents(asio::io_context& loop) : asio::execution_context::service(loop) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return;
  error_code ec;
  set_.emplace(loop);
  set_->assign(epoll_fd_, ec);
  if (ec) {
    set_.reset();
    ::close(epoll_fd_);
    epoll_fd_ = -1;
  }
}

// The descriptor closes the set.
SocketEvents::~SocketEvents() = default;

void SocketEvents::shutdown() {
  // The loop's handlers, the wait among them, are about to be destroyed
  // unrun.
  shut_down_ = true;
}

namespace {

int Control(int epoll_fd, int op, int fd, SocketEvents::Handler* handler, bool output) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (output ? EPOLLOUT : 0u);
  event.data.ptr = handler;
  return ::epoll_ctl(epoll_fd, op, fd, &event) == 0 ? 0 : errno;
}

}  // namespace

int SocketEvents::Watch(int fd, Handler* handler, bool output) {
  if (!set_) return EMFILE;
  if (int err = Control(epoll_fd_, EPOLL_CTL_ADD, fd, handler, output)) return err;
  Wait();
  return 0;
}

int SocketEvents::Change(int fd, Handler* handler, bool output) {
  return Control(epoll_fd_, EPOLL_CTL_MOD, fd, handler, output);
}

void SocketEvents::Forget(int fd) {
  if (set_) (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

void SocketEvents::Wait() {
  if (waiting_ || shut_down_) return;
  waiting_ = true;
  set_->async_wait(asio::posix::stream_descriptor::wait_read, [this](const error_code& ec) {
    waiting_ = false;
    if (ec || shut_down_) return;
    // Waits again however the handlers end: the set reports its readiness
    // to the reactor as an edge, which a wait that is missing would lose.
    struct Again {
      SocketEvents* events;
      ~Again() { events->Wait(); }
    } again{this};
    Dispatch();
  });
}

void SocketEvents::Dispatch() {
  epoll_event ready[kBatch];
  for (;;) {
    int n = ::epoll_wait(epoll_fd_, ready, kBatch, 0);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      // An edge is told once: a handler that throws (which it must not)
      // may not cost the others theirs.
      try {
        static_cast<Handler*>(ready[i].data.ptr)->OnSocketReady(ready[i].events);
      } catch (...) {
      }
    }
    // Fewer than asked for: the set is empty now, and the next readiness
    // is a fresh edge for the reactor.
    if (n < kBatch) return;
  }
}

}  // namespace kelto
