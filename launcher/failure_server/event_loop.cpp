#include "launcher/failure_server/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

#include "launcher/failure_server/session_loop.h"

namespace kelto {

namespace {

// Ready sockets taken from the set at once.
constexpr int kBatch = 256;

int Control(int epoll_fd, int op, int fd, void* handler, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = handler;
  return ::epoll_ctl(epoll_fd, op, fd, &event) == 0 ? 0 : errno;
}

uint32_t EventsOf(EventLoop::Interest interest) {
  switch (interest) {
    case EventLoop::Interest::kInput:
      return EPOLLIN;
    case EventLoop::Interest::kOutput:
      return EPOLLOUT;
    case EventLoop::Interest::kQueue:
      return EPOLLIN | EPOLLEXCLUSIVE;
  }
  return EPOLLIN;
}

// The set's entries for the wake-up and the timer, told apart from the
// handlers by their addresses.
char wake_entry;
char timer_entry;

}  // namespace

EventLoop::EventLoop() {
  epoll_fd_ = fsops::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_fd_.valid()) throw std::system_error(errno, std::system_category(), "epoll_create1");
  wake_fd_ = fsops::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  // Level-triggered: it stays ready until the loop has read it.
  if (!wake_fd_.valid() ||
      Control(epoll_fd_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &wake_entry, EPOLLIN) != 0) {
    throw std::system_error(errno, std::system_category(), "eventfd");
  }
  // Edge-triggered: told once each time it has fired.
  timer_fd_ = fsops::UniqueFd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (timer_fd_.valid() && Control(epoll_fd_.get(), EPOLL_CTL_ADD, timer_fd_.get(), &timer_entry,
                                   EPOLLIN | EPOLLET) != 0) {
    (void)timer_fd_.Close();
  }
}

EventLoop::~EventLoop() {
  // Work and connections may still remove their deadlines as they go.
  {
    std::lock_guard lock(mu_);
    work_.clear();
  }
  sessions.reset();
}

int EventLoop::Watch(int fd, Handler* handler, Interest interest) {
  return Control(epoll_fd_.get(), EPOLL_CTL_ADD, fd, handler, EventsOf(interest));
}

int EventLoop::Change(int fd, Handler* handler, Interest interest) {
  return Control(epoll_fd_.get(), EPOLL_CTL_MOD, fd, handler, EventsOf(interest));
}

void EventLoop::Forget(int fd) { (void)::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::Drop(Handler* handler) {
  for (size_t i = untold_; i < batch_size_; ++i) {
    if (batch_[i].data.ptr == handler) batch_[i].data.ptr = nullptr;
  }
}

EventLoop::Deadline EventLoop::AddDeadline(Clock::time_point at, Timed* timed) {
  Deadline deadline = deadlines_.emplace(at, timed);
  if (!armed_at_ || at < *armed_at_) SetTimer(at);
  return deadline;
}

void EventLoop::RemoveDeadline(Deadline deadline) {
  // The timer keeps its time, though it may now wake the loop with nothing
  // due: setting it at every removal would cost a system call for nearly
  // every connection that ends (they mostly end in the order they came),
  // against one wake-up that delivers nothing per timeout period.
  deadlines_.erase(deadline);
}

void EventLoop::SetTimer(std::optional<Clock::time_point> at) {
  armed_at_ = at;
  if (!timer_fd_.valid()) return;
  // The steady clock is the system's monotonic clock, which the timer
  // counts in too.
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

void EventLoop::TellDeadlines() {
  // Fired, and so disarmed (a one-shot setting): those told may set it
  // again, and whatever is left is set for below.
  armed_at_.reset();
  const Clock::time_point now = Clock::now();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    Timed* timed = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    timed->OnDeadline();
  }
  if (!deadlines_.empty() && (!armed_at_ || deadlines_.begin()->first < *armed_at_)) {
    SetTimer(deadlines_.begin()->first);
  }
}

void EventLoop::Post(std::unique_ptr<Work> work) {
  {
    std::lock_guard lock(mu_);
    work_.push_back(std::move(work));
  }
  Wake();
}

void EventLoop::RunPosted() {
  std::vector<std::unique_ptr<Work>> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(work_);
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    try {
      batch[i]->Run();
    } catch (...) {
      // Only an allocation can throw; the rest run next time.
      std::lock_guard lock(mu_);
      work_.insert(work_.begin(), std::make_move_iterator(batch.begin() + i + 1),
                   std::make_move_iterator(batch.end()));
      posted_ = true;
      throw;
    }
  }
}

int EventLoop::Timeout() const {
  if (timer_fd_.valid() || !armed_at_) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*armed_at_ - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

void EventLoop::Run() {
  while (!stopped_) {
    try {
      RunOnce(true);
    } catch (...) {
    }
  }
}

void EventLoop::RunOnce(bool wait) {
  if (posted_.exchange(false)) {
    RunPosted();
    // What the work made ready is taken without sleeping.
    wait = false;
  }
  if (stopped_) return;
  int timeout = wait ? Timeout() : 0;
  if (timeout != 0) {
    // Said before the last look, so that a Wake from now on either is seen
    // here or writes the wake-up descriptor.
    sleeping_.store(true);
    if (posted_.load() || stopped_) timeout = 0;
  }
  epoll_event ready[kBatch];
  int n = ::epoll_wait(epoll_fd_.get(), ready, kBatch, timeout);
  sleeping_.store(false, std::memory_order_relaxed);
  ready_ = n > 0 ? static_cast<size_t>(n) : 0;
  bool timer_fired = false;
  batch_ = ready;
  batch_size_ = ready_;
  for (int i = 0; i < n; ++i) {
    untold_ = static_cast<size_t>(i) + 1;
    void* entry = ready[i].data.ptr;
    if (entry == nullptr) {
      // Its handler went earlier in this batch.
    } else if (entry == &wake_entry) {
      uint64_t count;
      (void)!::read(wake_fd_.get(), &count, sizeof count);
    } else if (entry == &timer_entry) {
      uint64_t expirations;
      // Nothing to read when the timer was set anew after it fired.
      (void)!::read(timer_fd_.get(), &expirations, sizeof expirations);
      timer_fired = true;
    } else {
      // One that throws, which it must not, costs the others nothing.
      try {
        static_cast<Handler*>(entry)->OnSocketReady(ready[i].events);
      } catch (...) {
      }
    }
  }
  batch_ = nullptr;
  batch_size_ = untold_ = 0;
  if (timer_fired || (!timer_fd_.valid() && armed_at_ && Clock::now() >= *armed_at_)) {
    TellDeadlines();
  }
}

void EventLoop::Stop() {
  stopped_ = true;
  Wake();
}

void EventLoop::Wake() {
  posted_.store(true);
  if (sleeping_.load()) {
    uint64_t one = 1;
    (void)!::write(wake_fd_.get(), &one, sizeof one);
  }
}

void IdleConnections::Add(Member* member, std::chrono::steady_clock::time_point since) {
  if (member->listed_) return;
  member->listed_ = true;
  member->since_ = since;
  // Nearly always at the tail: a member is mostly added as it begins to
  // wait. One that CloseOldest took off as busy, which then read no
  // request, comes back with its earlier time.
  Member* before = tail_;
  while (before && before->since_ > since) before = before->prev_;
  member->prev_ = before;
  member->next_ = before ? before->next_ : head_;
  if (member->next_) {
    member->next_->prev_ = member;
  } else {
    tail_ = member;
  }
  if (before) {
    before->next_ = member;
  } else {
    head_ = member;
  }
}

void IdleConnections::Remove(Member* member) {
  if (!member->listed_) return;
  member->listed_ = false;
  if (member->prev_) {
    member->prev_->next_ = member->next_;
  } else {
    head_ = member->next_;
  }
  if (member->next_) {
    member->next_->prev_ = member->prev_;
  } else {
    tail_ = member->prev_;
  }
  member->prev_ = member->next_ = nullptr;
}

bool IdleConnections::CloseOldest(const std::function<bool()>& claim) {
  for (Member* member = head_; member;) {
    Member* next = member->next_;
    // One whose request has begun is busy, and off the list until it waits
    // again.
    if (member->NextRequestBegun()) {
      Remove(member);
      member = next;
      continue;
    }
    if (!claim()) return false;
    // Taken off first: closing ends the connection, which removes nothing
    // then.
    Remove(member);
    member->Close();
    return true;
  }
  return false;
}

}  // namespace kelto
