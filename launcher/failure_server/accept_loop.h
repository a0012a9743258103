// One loop's descriptor of an endpoint's listening socket, and the accept
// loop that takes connections from it on that loop: a few at each look at
// the queue, each counted in under the connection limit (HttpServer's
// TakePlace) and handed to the server to be served. At the limit, or out of
// descriptors, it holds back and has an idle connection closed to make
// room; after a passing shortage it pauses a little, longer while it lasts.
//
// Thread-safety: everything but loop(), local() and ClaimOwedEviction is
// called on the loop's thread; ClaimOwedEviction from any thread.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fsops/unique_fd.h"
#include "launcher/failure_server/event_loop.h"

namespace kelto {

class HttpServer;

class AcceptLoop final : public EventLoop::Handler, public EventLoop::Timed {
 public:
  AcceptLoop(HttpServer& server, fsops::UniqueFd fd, boost::asio::ip::tcp::endpoint local,
             size_t loop);
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  size_t loop() const { return loop_; }
  const boost::asio::ip::tcp::endpoint& local() const { return local_; }

  // Starts taking connections.
  void Start() { Accept(); }
  // A connection has closed: an accept loop that waits for room goes on.
  void RoomMade();
  // Takes the eviction owed to this accept loop's wait; false when none is.
  bool ClaimOwedEviction() { return owed_.exchange(false); }

 private:
  void OnSocketReady(uint32_t) override;
  // The pause after an accept error is over.
  void OnDeadline() override;

  // Takes a few of the connections queued.
  void Accept();
  // Serves `fd`, taken with a place below the limit (`open_now` open with
  // it), after putting this loop last among those woken for the queue
  // (Requeue, or Watch when out of the set); false when the accept loop
  // cannot go on at once.
  bool ServeLast(fsops::UniqueFd fd, size_t open_now, bool requeue);
  void Failed(int error);
  // False when it is out of the set now (paused, or the server has failed).
  bool Watch();
  void Unwatch();
  // Watches anew, which puts this loop last among those the system wakes
  // for the queue; false as Watch.
  bool Requeue();
  void Pause();
  void EndPause();
  void PauseOver();
  // Waits until a connection closes, and has an idle one made to close.
  void WaitForRoom();
  void EndWait();

  HttpServer& server_;
  const fsops::UniqueFd fd_;
  const boost::asio::ip::tcp::endpoint local_;
  const std::string where_;  // the endpoint, as accept errors name it
  const size_t loop_;
  // Out of the set while the accept loop waits or pauses, or the set would
  // tell of the queue at every wait.
  bool watched_ = false;
  bool exclusive_ = false;  // watched for exclusive wake-ups
  // Waits for a place below the limit (with `held_`, a connection taken at
  // the limit, unserved) or for a descriptor.
  bool for_room_ = false;
  fsops::UniqueFd held_;
  // An eviction is owed to this wait: the next keep-alive connection to
  // become idle, on any loop, makes room.
  std::atomic<bool> owed_{false};
  bool paused_ = false;
  EventLoop::Deadline pause_{};
  std::chrono::milliseconds backoff_{0};
};

}  // namespace kelto
