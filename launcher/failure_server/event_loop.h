// One event loop of the page server, run by one thread: an epoll set of its
// own for its sockets, a timer in that set for their deadlines, its idle
// keep-alive connections, and work other threads post to it.
//
// Sockets are watched level-triggered (a handler may take less than all and
// is told again); a listening socket shared by loops exclusively, so the
// system wakes one sleeping loop per connection. A handler may close its
// socket and destroy itself when told. Deadlines are told after every
// socket the same wait found ready, so a connection ended by its deadline
// is not told afterwards of input that came meanwhile.
//
// The timer is set only for a deadline earlier than it is set for, never
// when one is removed: it may then wake the loop with nothing due, and is
// set for the earliest left. So connections that come and go cost the timer
// no system call. Without a timer descriptor the loop sleeps no longer than
// the earliest deadline.
//
// Making a loop throws std::system_error when the system gives no
// descriptor (too many open files). Destroying it drops the work not run,
// then ends its connections unannounced. REQUIRES: everything but Post
// and Stop is called on the loop's thread (or before it runs).
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "fsops/unique_fd.h"

namespace kelto {

namespace session {
class SessionLoop;
}

// The keep-alive connections of one event loop that wait between requests,
// longest idle first, so that the server can close one to admit a new
// connection at its limit or out of descriptors (else a client holding many
// idle connections would lock every other client out).
//
// REQUIRES: called on the thread that runs the loop.
class IdleConnections {
 public:
  // A connection that can be listed. Listed at most once at a time; it
  // leaves the list before it is destroyed.
  class Member {
   public:
    // Whether bytes of its next request have arrived already: then it is no
    // longer idle.
    virtual bool NextRequestBegun() = 0;
    // Closes the connection; it has left the list.
    virtual void Close() = 0;

   protected:
    ~Member() = default;

   private:
    friend class IdleConnections;
    std::chrono::steady_clock::time_point since_{};
    Member* prev_ = nullptr;
    Member* next_ = nullptr;
    bool listed_ = false;
  };

  // `member` has answered its last request at `since` and waits for the
  // next one; nothing when it is listed already. The list stays in the
  // order of `since`.
  void Add(Member* member, std::chrono::steady_clock::time_point since);
  // `member` is busy again, or gone; nothing when it is not listed.
  void Remove(Member* member);
  // Closes the connection that has been idle longest, once `claim` agrees
  // (skipping, and taking off the list, those whose next request has begun
  // to arrive); false when none was closed: none idle, or `claim` refused.
  bool CloseOldest(const std::function<bool()>& claim);

 private:
  Member* head_ = nullptr;  // idle longest
  Member* tail_ = nullptr;
};

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  class Handler {
   public:
    // `events`: EPOLLIN, EPOLLOUT, EPOLLHUP, EPOLLERR. Must not throw.
    virtual void OnSocketReady(uint32_t events) = 0;

   protected:
    ~Handler() = default;
  };

  class Timed {
   public:
    // The entry is gone already.
    virtual void OnDeadline() = 0;

   protected:
    ~Timed() = default;
  };
  using Deadline = std::multimap<Clock::time_point, Timed*>::iterator;

  enum class Interest {
    kInput,   // input (or its end)
    kOutput,  // room to write
    kQueue,   // input, exclusively (EPOLLEXCLUSIVE), for a listening socket
              // that loops share; cannot be changed, only forgotten. EINVAL
              // where the system has no exclusive wake-ups (before Linux 4.5)
  };

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Watches `fd` until it is closed (or Forget). 0, or the system's errno
  // (ENOMEM, ENOSPC: too many watched).
  int Watch(int fd, Handler* handler, Interest interest);
  int Change(int fd, Handler* handler, Interest interest);
  // `fd` stays open.
  void Forget(int fd);
  // `handler` is going: events of the batch being told that are still to
  // reach it are dropped, so a handler may end another one of the same loop
  // (a connection closed to make room) while the batch is told. Call it
  // before destroying a handler that may have been watched.
  void Drop(Handler* handler);

  // Tells `timed` once `at` has passed, unless the entry is removed first.
  // Throws std::bad_alloc.
  Deadline AddDeadline(Clock::time_point at, Timed* timed);
  // REQUIRES: `deadline` is from AddDeadline and not yet told.
  void RemoveDeadline(Deadline deadline);

  // Queues `work` to run on the loop soon. Thread-safe; throws
  // std::bad_alloc, and then `work` is destroyed unrun.
  template <typename F>
  void Post(F&& work) {
    Post(std::unique_ptr<Work>(new PostedWork<std::decay_t<F>>(std::forward<F>(work))));
  }

  // Runs the loop until Stop; work that throws (only an allocation can) is
  // dropped and the loop goes on.
  void Run();
  // Runs once what is ready: work posted, sockets ready, deadlines due;
  // with `wait`, first sleeps until something is.
  void RunOnce(bool wait);
  // Makes Run return soon. Thread-safe.
  void Stop();

  // Sockets the last wait found ready: the loop's work this turn.
  size_t ready() const { return ready_; }

  IdleConnections idle;
  // The loop's connections and what they share; made by the first one.
  std::unique_ptr<session::SessionLoop> sessions;

 private:
  struct Work {
    virtual ~Work() = default;
    virtual void Run() = 0;
  };
  template <typename F>
  struct PostedWork final : Work {
    explicit PostedWork(F&& f) : f(std::move(f)) {}
    explicit PostedWork(const F& f) : f(f) {}
    void Run() override { f(); }
    F f;
  };
  void Post(std::unique_ptr<Work> work);
  void RunPosted();
  int Timeout() const;
  void Wake();
  void TellDeadlines();
  void SetTimer(std::optional<Clock::time_point> at);

  fsops::UniqueFd epoll_fd_;
  fsops::UniqueFd wake_fd_;   // an eventfd in the set, written to wake a sleeping loop
  fsops::UniqueFd timer_fd_;  // none: the loop sleeps no longer than the earliest deadline
  std::atomic<bool> stopped_{false};
  std::atomic<bool> posted_{false};
  std::atomic<bool> sleeping_{false};
  size_t ready_ = 0;
  // The batch being told and the first of its entries not yet told; none
  // outside RunOnce.
  epoll_event* batch_ = nullptr;
  size_t batch_size_ = 0;
  size_t untold_ = 0;
  std::mutex mu_;
  std::vector<std::unique_ptr<Work>> work_;  // guarded by mu_
  std::multimap<Clock::time_point, Timed*> deadlines_;
  std::optional<Clock::time_point> armed_at_;  // what the timer is set for
};

}  // namespace kelto
