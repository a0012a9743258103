// One event loop of the page server: the readiness of its own sockets (its
// listeners, its connections, its deadline timer), kept in an epoll set of
// its own, and the handlers posted to its io_context, run in turn on the
// loop's thread. The thread waits in one system call for both.
//
// The sockets are the server's plain descriptors, not Asio sockets: a
// connection is accepted non-blocking, joins the set with one system call,
// and leaves it by being closed, where an Asio socket costs a call to make
// it non-blocking and one to take it out of the reactor before the close
// (Asio cannot tell that an assigned descriptor has no duplicate); and a
// wake-up costs one wait, where an Asio reactor waiting on this set would
// wait twice and re-arm the set's descriptor each time. The io_context keeps
// the loop's services and queues the handlers that other threads post
// (PostTo); no Asio I/O object lives on it, so it has no reactor of its own.
//
// A connection is watched level-triggered, for input or for room to write
// (Interest): its handler is told at every wait while that is ready, so it
// may take less than all (one read that comes back short) and is told again
// if more is there, the end of the stream included. Connections just served
// are looked at first at the next wait, which keeps a client's requests
// from queueing behind everyone else's. A listening socket that several
// loops share is watched level-triggered too, but exclusively: of the loops
// asleep on it, the system wakes one for each connection that comes (a
// busy loop finds it ready at its next wait), so that a loop free to serve
// takes it, and the one woken may take a few and leave the rest. Timers
// are watched edge-triggered: told once each time they have fired. A
// handler may
// close its own socket (which leaves the set) and destroy itself when told;
// only the timer's handler may end other sockets' handlers, as it is told
// after every socket that the same wait found ready (a connection whose
// deadline passes is not told afterwards of input that came meanwhile).
//
// One per io_context, as an Asio service: made by the first
// boost::asio::use_service<SocketEvents>(loop), destroyed with the loop.
// Making it throws std::system_error when the system gives no descriptor
// for the set or for the loop's wake-up (too many open files): a loop
// without them is never made.
// REQUIRES: Watch, Change, Forget, SetAlarm and the Run calls are made on the
// loop's thread (or before it runs); Wake and PostTo on any thread.
#pragma once

#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "fsops/unique_fd.h"

namespace kelto {

class SocketEvents : public boost::asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;

  // What is told of a watched socket.
  class Handler {
   public:
    // What it is watched for, or hang-up, is ready on the socket; `events`:
    // what is ready (EPOLLIN, EPOLLOUT, EPOLLHUP, EPOLLERR), or 0 for the
    // alarm. Must not throw.
    virtual void OnSocketReady(uint32_t events) = 0;

   protected:
    ~Handler() = default;
  };

  // What a socket is watched for.
  enum class Interest {
    kInput,   // input (or its end), level-triggered
    kOutput,  // room to write, level-triggered
    kQueue,   // input, level-triggered, exclusive (EPOLLEXCLUSIVE): for a
              // listening socket that loops share; cannot be changed, only
              // forgotten. EINVAL where the system has no exclusive
              // wake-ups (before Linux 4.5)
    kTimer,   // input, edge-triggered, told after the sockets of its wait;
              // one per loop
  };

  static boost::asio::execution_context::id id;

  explicit SocketEvents(boost::asio::io_context& loop);

  // Watches `fd` until it is closed (or Forget). An error is the system's
  // errno (ENOMEM, ENOSPC: too many watched), 0 on success.
  int Watch(int fd, Handler* handler, Interest interest);
  // Watches the watched `fd` for something else.
  int Change(int fd, Handler* handler, Interest interest);
  // Stops watching `fd`, which stays open.
  void Forget(int fd);

  // Tells `handler` (with events 0) once `at` has passed; nullopt takes the
  // alarm back. One alarm per loop, for a user that has no timer
  // descriptor; the loop then sleeps no longer than until `at`.
  void SetAlarm(std::optional<Clock::time_point> at, Handler* handler);

  // Runs the loop on the calling thread until its io_context is stopped.
  // Handlers posted to the io_context run only with work counted on it (an
  // executor_work_guard): Asio stops an io_context that has none.
  void Run();
  // Runs once what is ready: handlers posted, sockets ready, the alarm if
  // due; with `wait`, first sleeps until something is.
  void RunOnce(bool wait);

  // Makes the loop look at its io_context soon: at handlers posted to it,
  // or at its being stopped. Thread-safe.
  void Wake();

  // How many sockets the last wait found ready: the loop's work of this
  // turn.
  size_t ready() const { return ready_; }

 private:
  void shutdown() override {}
  int AlarmTimeout() const;
  static void Tell(Handler* handler, uint32_t events);

  fsops::UniqueFd epoll_fd_;
  fsops::UniqueFd wake_fd_;  // an eventfd in the set, written to wake a sleeping loop
  std::atomic<bool> posted_{false};
  std::atomic<bool> sleeping_{false};
  size_t ready_ = 0;
  std::optional<Clock::time_point> alarm_;
  Handler* alarm_handler_ = nullptr;
  Handler* timer_handler_ = nullptr;  // the one watched as kTimer
};

// Queues `handler` on `loop`, whose SocketEvents runs it soon. Thread-safe.
template <typename PostedHandler>
void PostTo(boost::asio::io_context& loop, PostedHandler&& handler) {
  boost::asio::post(loop, std::forward<PostedHandler>(handler));
  boost::asio::use_service<SocketEvents>(loop).Wake();
}

}  // namespace kelto
