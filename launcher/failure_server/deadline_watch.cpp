#include "launcher/failure_server/deadline_watch.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>

namespace kelto {

namespace asio = boost::asio;
using boost::system::error_code;

asio::execution_context::id DeadlineWatch::id;

DeadlineWatch::DeadlineWatch(asio::io_context& loop) : asio::execution_context::service(loop) {
  int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd >= 0) {
    error_code ec;
    timer_fd_.emplace(loop);
    timer_fd_->assign(fd, ec);
    if (ec) {
      timer_fd_.reset();
      ::close(fd);
    }
  }
  if (!timer_fd_) fallback_.emplace(loop);
}

DeadlineWatch::~DeadlineWatch() = default;

void DeadlineWatch::shutdown() {
  // The loop's handlers are about to be destroyed unrun; connections they
  // own still remove their deadlines, which then only leave the map.
  shut_down_ = true;
}

DeadlineWatch::Token DeadlineWatch::Add(Clock::time_point at, Client* client) {
  Token token = deadlines_.emplace(at, client);
  if (token == deadlines_.begin()) Rearm();
  return token;
}

void DeadlineWatch::Remove(Token token) {
  deadlines_.erase(token);
  // While others are pending the timer is left as it is, though it may now
  // wake before the earliest of them: it then finds none due and is set
  // anew. Setting it later at every removal of the earliest would cost a
  // system call for nearly every connection that ends (connections mostly
  // end in the order they came), against one early wake-up per timeout
  // period. With none left it is disarmed, so that a loop at rest never
  // wakes.
  if (deadlines_.empty()) Rearm();
}

// Sets the timer to the earliest deadline, or disarms it when none is left.
void DeadlineWatch::Rearm() {
  if (shut_down_) return;
  std::optional<Clock::time_point> next;
  if (!deadlines_.empty()) next = deadlines_.begin()->first;
  if (next == armed_at_) return;
  armed_at_ = next;
  if (timer_fd_) {
    // The steady clock is the system's monotonic clock, which the timer
    // descriptor counts in too.
    itimerspec when{};
    if (next) {
      auto since = next->time_since_epoch();
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
      when.it_value.tv_sec = static_cast<time_t>(seconds.count());
      when.it_value.tv_nsec = static_cast<long>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
      if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    }
    (void)::timerfd_settime(timer_fd_->native_handle(), next ? TFD_TIMER_ABSTIME : 0, &when,
                            nullptr);
  } else if (next) {
    fallback_->expires_at(*next);  // cancels the wait before, if any
  } else {
    fallback_->cancel();
  }
  if (next) Wait();
}

void DeadlineWatch::Wait() {
  if (timer_fd_) {
    // One wait at a time; it stays pending, harmless, while the timer is
    // disarmed.
    if (waiting_) return;
    waiting_ = true;
    timer_fd_->async_wait(asio::posix::stream_descriptor::wait_read, [this](const error_code& ec) {
      waiting_ = false;
      if (!ec && !shut_down_) Deliver();
    });
  } else {
    fallback_->async_wait([this](const error_code& ec) {
      if (!ec && !shut_down_) Deliver();
    });
  }
}

void DeadlineWatch::Deliver() {
  if (timer_fd_) {
    // Clears the descriptor's readiness; nothing to read when the timer
    // was set anew after it fired.
    uint64_t expirations;
    (void)!::read(timer_fd_->native_handle(), &expirations, sizeof expirations);
  }
  // Fired: whatever is left is armed afresh below.
  armed_at_.reset();
  const Clock::time_point now = Clock::now();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    Client* client = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    client->OnDeadline();
  }
  Rearm();
}

}  // namespace kelto
