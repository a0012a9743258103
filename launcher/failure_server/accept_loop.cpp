#include "launcher/failure_server/accept_loop.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "launcher/failure_server/http_server.h"

namespace kelto {

namespace {

// How many connections an accept loop takes at one look at the queue: one,
// and one more for each kReadyPerAccept sockets its loop's wait found
// ready, up to kAcceptMost; the rest are told again at the next wait.
//
// One at a time spreads the connections: after each, the loop goes to the
// back of those the system wakes for the queue (Requeue). But a loop that
// serves many takes long to come back, and a thousand clients that come at
// once would be let in one per long turn, so such a loop takes a share.
constexpr size_t kAcceptMost = 16;
constexpr size_t kReadyPerAccept = 16;

// Accept errors after which the listener itself is unusable. Every other
// error concerns one connection or a passing shortage and is retried.
bool IsListenerFailure(int error) {
  switch (error) {
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

AcceptLoop::AcceptLoop(HttpServer& server, fsops::UniqueFd fd, boost::asio::ip::tcp::endpoint local,
                       size_t loop)
    : server_(server),
      fd_(std::move(fd)),
      local_(local),
      where_(EndpointText(local)),
      loop_(loop) {}

AcceptLoop::~AcceptLoop() {
  if (paused_) server_.pool_.loop(loop_).RemoveDeadline(pause_);
}

void AcceptLoop::OnSocketReady(uint32_t) {
  try {
    Accept();
  } catch (const std::bad_alloc&) {
    // Out of memory for a pause or a message to another loop: the accept
    // loop goes on with the next connection that comes.
  }
}

void AcceptLoop::OnDeadline() {
  try {
    PauseOver();
  } catch (const std::bad_alloc&) {
    // As in OnSocketReady.
  }
}

void AcceptLoop::RoomMade() {
  if (!for_room_) return;
  EndWait();
  EndPause();
  Accept();
}

bool AcceptLoop::Watch() {
  if (watched_) return true;
  EventLoop& events = server_.pool_.loop(loop_);
  int err = events.Watch(fd_.get(), this, EventLoop::Interest::kQueue);
  exclusive_ = err != EINVAL;
  // No exclusive wake-ups here: every loop wakes for each connection, and
  // one takes it.
  if (err == EINVAL) err = events.Watch(fd_.get(), this, EventLoop::Interest::kInput);
  // Out of memory, or of the watches the system allows this user (taken
  // meanwhile by connections, with the listener out of the set for a
  // moment): a passing shortage, tried again after a pause.
  if (err == ENOMEM || err == ENOSPC) {
    Pause();
    return false;
  }
  if (err != 0) {
    server_.Fail(Error::Make("accept tcp " + where_ + ": " + ErrnoText(err)));
    return false;
  }
  watched_ = true;
  return true;
}

bool AcceptLoop::Requeue() {
  // The system wakes, for each connection, the first sleeping loop in the
  // socket's wait list, and tells every busy one before it; without this
  // the first loops to watch would take nearly all. Without exclusive
  // wake-ups every loop is told of each anyway.
  if (!exclusive_) return true;
  Unwatch();
  return Watch();
}

void AcceptLoop::Unwatch() {
  if (!watched_) return;
  server_.pool_.loop(loop_).Forget(fd_.get());
  watched_ = false;
}

void AcceptLoop::Accept() {
  auto stopped = [this] { return for_room_ || paused_ || server_.pool_.stopping(); };
  if (stopped()) return;
  // Back from a wait or a pause.
  if (!Watch()) return;
  const size_t ready = server_.pool_.loop(loop_).ready();
  const size_t most = std::min(kAcceptMost, 1 + ready / kReadyPerAccept);
  for (size_t taken = 0; taken < most; ++taken) {
    if (stopped()) return;
    fsops::UniqueFd fd = std::move(held_);
    if (!fd.valid()) {
      fd = fsops::UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd.valid()) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        // A connection that died before it was taken.
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        Failed(err);
        return;
      }
    }
    backoff_ = std::chrono::milliseconds(0);

    // At the limit, the connection is held, unserved, until a place is free
    // (an idle one is closed to make room) and the system queues those
    // behind it. No more than the limit are ever served.
    size_t open_now;
    if (!server_.TakePlace(&open_now)) {
      held_ = std::move(fd);
      WaitForRoom();
      // A place that came free before the wait was counted wakes nothing.
      if (!server_.TakePlace(&open_now)) return;
      EndWait();
      // Watched again, and so last among the loops woken for the queue.
      if (!ServeLast(std::move(held_), open_now, /*requeue=*/false)) return;
      continue;
    }
    if (!ServeLast(std::move(fd), open_now, /*requeue=*/true)) return;
  }
  // What is left in the queue is told again at the next wait.
}

bool AcceptLoop::ServeLast(fsops::UniqueFd fd, size_t open_now, bool requeue) {
  // First, so that connections that come while this one is served wake
  // another loop: a new connection's request has mostly come already.
  bool go_on = false;
  try {
    go_on = requeue ? Requeue() : Watch();
  } catch (const std::bad_alloc&) {
    // No memory for a pause: the connection is served all the same.
  }
  server_.ServeAccepted(loop_, std::move(fd), open_now);
  return go_on;
}

void AcceptLoop::Failed(int error) {
  if (IsListenerFailure(error)) {
    server_.Fail(Error::Make("accept tcp " + where_ + ": " + ErrnoText(error)));
    return;
  }
  // Out of descriptors: idle clients may hold them all, so one of those
  // makes room as at the connection limit. Out of descriptors or memory:
  // pause too, in case what frees them is not a connection's close.
  if (error == EMFILE || error == ENFILE) WaitForRoom();
  Pause();
}

void AcceptLoop::Pause() {
  using std::chrono::milliseconds;
  backoff_ = backoff_.count() == 0 ? milliseconds(5) : std::min(backoff_ * 2, milliseconds(1000));
  // First, since it may throw: a listener still in the set is told again
  // at the next wait.
  pause_ = server_.pool_.loop(loop_).AddDeadline(std::chrono::steady_clock::now() + backoff_, this);
  paused_ = true;
  Unwatch();
}

void AcceptLoop::EndPause() {
  if (!paused_) return;
  server_.pool_.loop(loop_).RemoveDeadline(pause_);
  paused_ = false;
}

void AcceptLoop::PauseOver() {
  paused_ = false;
  // A wait for a descriptor, given up for another try.
  if (!held_.valid()) EndWait();
  Accept();
}

void AcceptLoop::WaitForRoom() {
  if (for_room_) return;
  for_room_ = true;
  Unwatch();
  ++server_.rooms_awaited_;
  // Counted first, so that the count is never below what is owed.
  ++server_.evictions_owed_;
  if (owed_.exchange(true)) --server_.evictions_owed_;
  server_.DrainIdle(loop_);
}

void AcceptLoop::EndWait() {
  if (!for_room_) return;
  for_room_ = false;
  --server_.rooms_awaited_;
  if (owed_.exchange(false)) --server_.evictions_owed_;
}

}  // namespace kelto
