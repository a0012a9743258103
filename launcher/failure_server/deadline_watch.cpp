#include "launcher/failure_server/deadline_watch.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>

namespace kelto {

namespace asio = boost::asio;

asio::execution_context::id DeadlineWatch::id;

DeadlineWatch::DeadlineWatch(asio::io_context& loop)
    : asio::execution_context::service(loop), events_(asio::use_service<SocketEvents>(loop)) {
  timer_fd_ = fsops::UniqueFd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (timer_fd_.valid() &&
      events_.Watch(timer_fd_.get(), this, SocketEvents::Interest::kTimer) != 0) {
    (void)timer_fd_.Close();
  }
}

void DeadlineWatch::shutdown() {
  // The loop's handlers are about to be destroyed unrun; connections they
  // own still remove their deadlines, which then only leave the map.
  shut_down_ = true;
}

DeadlineWatch::Token DeadlineWatch::Add(Clock::time_point at, Client* client) {
  Token token = deadlines_.emplace(at, client);
  if (!armed_at_ || at < *armed_at_) SetTimer(at);
  return token;
}

void DeadlineWatch::Remove(Token token) {
  // The timer is left as it is, though it may now wake before the earliest
  // deadline left, or with none left. Setting it at every removal would
  // cost a system call for nearly every connection that ends (connections
  // mostly end in the order they came, and a loop's last one often ends
  // before the next comes), against one wake-up that delivers nothing per
  // timeout period.
  deadlines_.erase(token);
}

void DeadlineWatch::SetTimer(std::optional<Clock::time_point> at) {
  if (shut_down_) return;
  armed_at_ = at;
  if (!timer_fd_.valid()) {
    events_.SetAlarm(at, this);
    return;
  }
  // The steady clock is the system's monotonic clock, which the timer
  // descriptor counts in too.
  itimerspec when{};
  if (at) {
    auto since = at->time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    when.it_value.tv_sec = static_cast<time_t>(seconds.count());
    when.it_value.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  }
  (void)::timerfd_settime(timer_fd_.get(), at ? TFD_TIMER_ABSTIME : 0, &when, nullptr);
}

void DeadlineWatch::OnSocketReady(uint32_t) {
  if (shut_down_) return;
  if (timer_fd_.valid()) {
    // Clears the descriptor's readiness; nothing to read when the timer
    // was set anew after it fired.
    uint64_t expirations;
    (void)!::read(timer_fd_.get(), &expirations, sizeof expirations);
  }
  // Fired, and so disarmed (a one-shot setting, as is the alarm): the
  // clients told may set it again, and whatever is left is set for below.
  armed_at_.reset();
  const Clock::time_point now = Clock::now();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    Client* client = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    client->OnDeadline();
  }
  if (!deadlines_.empty() && (!armed_at_ || deadlines_.begin()->first < *armed_at_)) {
    SetTimer(deadlines_.begin()->first);
  }
}

}  // namespace kelto
