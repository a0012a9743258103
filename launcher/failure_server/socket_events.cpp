#include "launcher/failure_server/socket_events.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

namespace kelto {

namespace asio = boost::asio;

namespace {

// Ready sockets taken from the set at once.
constexpr int kBatch = 256;

int Control(int epoll_fd, int op, int fd, SocketEvents::Handler* handler,
            SocketEvents::Interest interest) {
  epoll_event event{};
  switch (interest) {
    case SocketEvents::Interest::kInput:
      event.events = EPOLLIN;
      break;
    case SocketEvents::Interest::kOutput:
      event.events = EPOLLOUT;
      break;
    case SocketEvents::Interest::kQueue:
      event.events = EPOLLIN | EPOLLEXCLUSIVE;
      break;
    case SocketEvents::Interest::kTimer:
      event.events = EPOLLIN | EPOLLET;
      break;
  }
  event.data.ptr = handler;
  return ::epoll_ctl(epoll_fd, op, fd, &event) == 0 ? 0 : errno;
}

}  // namespace

asio::execution_context::id SocketEvents::id;

SocketEvents::SocketEvents(asio::io_context& loop) : asio::execution_context::service(loop) {
  epoll_fd_ = fsops::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_fd_.valid()) throw std::system_error(errno, std::system_category(), "epoll_create1");
  wake_fd_ = fsops::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  // Level-triggered: it stays ready until the loop has read it.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  if (!wake_fd_.valid() ||
      ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &event) != 0) {
    throw std::system_error(errno, std::system_category(), "eventfd");
  }
}

int SocketEvents::Watch(int fd, Handler* handler, Interest interest) {
  int err = Control(epoll_fd_.get(), EPOLL_CTL_ADD, fd, handler, interest);
  if (err == 0 && interest == Interest::kTimer) timer_handler_ = handler;
  return err;
}

int SocketEvents::Change(int fd, Handler* handler, Interest interest) {
  return Control(epoll_fd_.get(), EPOLL_CTL_MOD, fd, handler, interest);
}

void SocketEvents::Forget(int fd) {
  (void)::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void SocketEvents::SetAlarm(std::optional<Clock::time_point> at, Handler* handler) {
  alarm_ = at;
  alarm_handler_ = handler;
}

int SocketEvents::AlarmTimeout() const {
  if (!alarm_) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*alarm_ - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

void SocketEvents::Run() {
  auto& loop = static_cast<asio::io_context&>(context());
  while (!loop.stopped()) RunOnce(true);
}

void SocketEvents::RunOnce(bool wait) {
  auto& loop = static_cast<asio::io_context&>(context());
  if (posted_.exchange(false)) {
    try {
      loop.poll();
    } catch (...) {
      // A handler threw (only an allocation can); the rest run next time.
      posted_.store(true);
      throw;
    }
    // What the handlers made ready is taken without sleeping.
    wait = false;
  }
  if (loop.stopped()) return;

  int timeout = wait ? AlarmTimeout() : 0;
  if (timeout != 0) {
    // Said before the last look, so that a Wake from now on either is seen
    // here or writes the wake-up descriptor.
    sleeping_.store(true);
    if (posted_.load() || loop.stopped()) timeout = 0;
  }
  epoll_event ready[kBatch];
  int n = ::epoll_wait(epoll_fd_.get(), ready, kBatch, timeout);
  sleeping_.store(false, std::memory_order_relaxed);
  ready_ = n > 0 ? static_cast<size_t>(n) : 0;

  // The timer's handler may end connections that this wait found ready as
  // well: it goes last, so that none of them is told after its end.
  uint32_t timer_events = 0;
  for (int i = 0; i < n; ++i) {
    auto* handler = static_cast<Handler*>(ready[i].data.ptr);
    if (!handler) {
      uint64_t count;
      (void)!::read(wake_fd_.get(), &count, sizeof count);
      continue;
    }
    if (handler == timer_handler_) {
      timer_events = ready[i].events;
      continue;
    }
    Tell(handler, ready[i].events);
  }
  if (timer_events != 0) Tell(timer_handler_, timer_events);
  if (alarm_ && Clock::now() >= *alarm_) {
    Handler* handler = alarm_handler_;
    alarm_.reset();
    Tell(handler, 0);
  }
}

void SocketEvents::Tell(Handler* handler, uint32_t events) {
  // A handler that throws (which it must not) may not cost the others
  // their turn, nor an edge-triggered one its edge.
  try {
    handler->OnSocketReady(events);
  } catch (...) {
  }
}

void SocketEvents::Wake() {
  posted_.store(true);
  if (sleeping_.load()) {
    uint64_t one = 1;
    (void)!::write(wake_fd_.get(), &one, sizeof one);
  }
}

}  // namespace kelto
