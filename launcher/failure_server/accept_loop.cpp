// The accept loops of HttpServer, one per loop and listening socket: they
// take the connections the system has queued, keep the count of open
// connections under the limit (closing an idle one to make room), and hand
// each connection to the loop that serves it.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
// back of those the system wakes for the queue (Requeue), and a loop that
// took several at once would serve them one after the other while others
// are free. But a loop that serves many takes long to come back: a
// thousand clients that come at once would be let in one per long turn,
// so such a loop takes a share of the queue at each look.
constexpr size_t kAcceptMost = 16;
constexpr size_t kReadyPerAccept = 16;

// How many more connections than the least loaded loop a loop may have
// before it hands those it accepts to that one, once it has kBalanceFrom.
// Below that, a loop keeps what it accepts: its connections then are mostly
// short ones on their way through, which the queue spreads already, and a
// hand-over would only add the other loop's wake-up to their wait.
constexpr size_t kLoadSpread = 2;
constexpr size_t kBalanceFrom = 8;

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

}  // namespace

void HttpServer::Listener::OnSocketReady(uint32_t) {
  try {
    server->Accept(*this);
  } catch (const std::bad_alloc&) {
    // Out of memory for a pause or a message to another loop: the accept
    // loop goes on with the next connection that comes.
  }
}

void HttpServer::Listener::OnDeadline() {
  try {
    server->PauseOver(*this);
  } catch (const std::bad_alloc&) {
    // As in OnSocketReady.
  }
}

void HttpServer::StartAccepting() {
  // Counted and cleared before the first can end.
  accept_loops_ = listeners_.size();
  recycling_ = false;
  for (auto& listener : listeners_) {
    Listener* started = listener.get();
    pool_.loop(started->loop).Post([this, started] { StartListener(*started); });
  }
}

void HttpServer::StartListener(Listener& listener) {
  if (listener.running) return;
  listener.running = true;
  EndWait(listener);
  EndPause(listener);
  listener.backoff = std::chrono::milliseconds(0);
  // A rebuild waits for every accept loop to end.
  if (recycling_) {
    EndListener(listener);
    return;
  }
  Accept(listener);
}

bool HttpServer::Watch(Listener& listener) {
  if (listener.watched) return true;
  EventLoop& events = pool_.loop(listener.loop);
  int err = events.Watch(listener.fd.get(), &listener, EventLoop::Interest::kQueue);
  listener.exclusive = err != EINVAL;
  // No exclusive wake-ups here: every loop wakes for each connection, and
  // one takes it.
  if (err == EINVAL) err = events.Watch(listener.fd.get(), &listener, EventLoop::Interest::kInput);
  // Out of memory, or of the watches the system allows this user (taken
  // meanwhile by connections, with the listener out of the set for a
  // moment): a passing shortage, tried again after a pause.
  if (err == ENOMEM || err == ENOSPC) {
    Pause(listener);
    return false;
  }
  if (err != 0) {
    Fail(Error::Make("accept tcp " + listener.where + ": " + ErrnoText(err)));
    return false;
  }
  listener.watched = true;
  return true;
}

bool HttpServer::Requeue(Listener& listener) {
  // The system wakes, for each connection that comes, the first loop in
  // the socket's wait list that sleeps, and tells every busy one before it,
  // which takes one at its next wait; without this the first loops to
  // watch would take nearly all. Watched again, this one goes to the end.
  // Without exclusive wake-ups every loop is told of each anyway.
  if (!listener.exclusive) return true;
  Unwatch(listener);
  return Watch(listener);
}

void HttpServer::Unwatch(Listener& listener) {
  if (!listener.watched) return;
  pool_.loop(listener.loop).Forget(listener.fd.get());
  listener.watched = false;
}

void HttpServer::Accept(Listener& listener) {
  if (!listener.running || listener.for_room || listener.paused || pool_.stopping()) return;
  // Back from a wait or a pause.
  if (!Watch(listener)) return;
  const size_t ready = pool_.loop(listener.loop).ready();
  const size_t most = std::min(kAcceptMost, 1 + ready / kReadyPerAccept);
  for (size_t taken = 0; taken < most; ++taken) {
    if (!listener.running || listener.for_room || listener.paused || pool_.stopping()) return;
    if (recycling_) {
      EndListener(listener);
      return;
    }
    fsops::UniqueFd fd = std::move(listener.held);
    if (!fd.valid()) {
      fd = fsops::UniqueFd(
          ::accept4(listener.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd.valid()) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        // A connection that died before it was taken.
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        AcceptFailed(listener, err);
        return;
      }
    }
    listener.backoff = std::chrono::milliseconds(0);

    // At the limit, the keep-alive connection that has waited longest
    // between requests, on any loop, is closed to make room; until a place is
    // free the new connection is held, unserved, and the system queues those
    // behind it. No more than the limit are ever served. (A rebuild cannot
    // begin meanwhile: it needs the count at zero.)
    size_t open_now;
    if (!TakePlace(&open_now)) {
      listener.held = std::move(fd);
      WaitForRoom(listener);
      // A place that came free before the wait was counted wakes nothing.
      if (!TakePlace(&open_now)) return;
      EndWait(listener);
      // Watched again, and so last among the loops woken for the queue.
      if (!ServeLast(listener, std::move(listener.held), open_now, /*requeue=*/false)) return;
      continue;
    }
    if (!ServeLast(listener, std::move(fd), open_now, /*requeue=*/true)) return;
  }
  // What is left in the queue is told again at the next wait.
}

bool HttpServer::ServeLast(Listener& listener, fsops::UniqueFd fd, size_t open_now, bool requeue) {
  // First, so that connections that come while this one is served wake
  // another loop rather than find this one first again: served at once,
  // a new connection's request has mostly come already.
  bool go_on = false;
  try {
    go_on = requeue ? Requeue(listener) : Watch(listener);
  } catch (const std::bad_alloc&) {
    // No memory for a pause: the connection is served all the same.
  }
  ServeAccepted(listener, std::move(fd), open_now);
  return go_on;
}

void HttpServer::AcceptFailed(Listener& listener, int error) {
  if (IsListenerFailure(error)) {
    Fail(Error::Make("accept tcp " + listener.where + ": " + ErrnoText(error)));
    return;
  }
  // Out of descriptors: idle clients may hold them all, so one of those
  // makes room as at the connection limit, and a close ends the wait. Out
  // of descriptors or memory: wait a little (longer while it lasts) and go
  // on, in case what frees them is not a connection's close.
  if (error == EMFILE || error == ENFILE) WaitForRoom(listener);
  Pause(listener);
}

void HttpServer::Pause(Listener& listener) {
  using std::chrono::milliseconds;
  listener.backoff = listener.backoff.count() == 0
                         ? milliseconds(5)
                         : std::min(listener.backoff * 2, milliseconds(1000));
  // First, since it may throw: a listener still in the set is told again
  // at the next wait.
  listener.pause = pool_.loop(listener.loop)
                       .AddDeadline(std::chrono::steady_clock::now() + listener.backoff, &listener);
  listener.paused = true;
  // Out of the set meanwhile, which would tell of the queue at every wait.
  Unwatch(listener);
}

void HttpServer::EndPause(Listener& listener) {
  if (!listener.paused) return;
  pool_.loop(listener.loop).RemoveDeadline(listener.pause);
  listener.paused = false;
}

void HttpServer::PauseOver(Listener& listener) {
  listener.paused = false;
  // A wait for a descriptor, given up for another try.
  if (!listener.held.valid()) EndWait(listener);
  Accept(listener);
}

void HttpServer::WaitForRoom(Listener& listener) {
  if (listener.for_room) return;
  listener.for_room = true;
  Unwatch(listener);
  ++rooms_awaited_;
  // Counted first, so that the count is never below what is owed.
  ++evictions_owed_;
  if (listener.owed.exchange(true)) --evictions_owed_;
  CloseAnIdleConnection(0);
}

void HttpServer::EndWait(Listener& listener) {
  if (!listener.for_room) return;
  listener.for_room = false;
  --rooms_awaited_;
  if (listener.owed.exchange(false)) --evictions_owed_;
}

bool HttpServer::ClaimEviction() {
  if (evictions_owed_.load() == 0) return false;
  for (auto& listener : listeners_) {
    if (listener->owed.exchange(false)) {
      --evictions_owed_;
      return true;
    }
  }
  return false;
}

bool HttpServer::TakePlace(size_t* open_now) {
  size_t open = open_connections_.load();
  for (;;) {
    if (open >= context_.limits.max_connections) return false;
    if (open_connections_.compare_exchange_weak(open, open + 1)) {
      *open_now = open + 1;
      return true;
    }
  }
}

void HttpServer::ServeAccepted(Listener& listener, fsops::UniqueFd fd, size_t open_now) {
  ConnectionOpened(open_now);
  const size_t loop = LoopFor(listener.loop);
  std::atomic<size_t>* load = &loads_[loop].count;
  load->fetch_add(1, std::memory_order_relaxed);
  if (loop == listener.loop) {
    ServeHttpConnection(pool_.loop(loop), std::move(fd), context_, load);
    return;
  }
  try {
    // Closed with the work if the loop is destroyed before it runs.
    pool_.loop(loop).Post([this, loop, load, socket = std::move(fd)]() mutable {
      ServeHttpConnection(pool_.loop(loop), std::move(socket), context_, load);
    });
  } catch (const std::bad_alloc&) {
    // The work, and with it the socket, is gone.
    load->fetch_sub(1, std::memory_order_relaxed);
    ConnectionClosed();
  }
}

size_t HttpServer::LoopFor(size_t accepting) {
  const size_t own = loads_[accepting].count.load(std::memory_order_relaxed);
  if (own < kBalanceFrom) return accepting;
  size_t least = accepting;
  size_t least_load = own;
  for (size_t i = 0; i < pool_.size(); ++i) {
    size_t load = loads_[i].count.load(std::memory_order_relaxed);
    if (load < least_load) {
      least = i;
      least_load = load;
    }
  }
  return own > least_load + kLoadSpread ? least : accepting;
}

void HttpServer::EndListener(Listener& listener) {
  if (!listener.running) return;
  listener.running = false;
  EndWait(listener);
  EndPause(listener);
  // Connections that come meanwhile wait in the queue for the rebuilt
  // loops; this one's set would tell of them at every wait.
  Unwatch(listener);
  // A connection held at the limit is served: a rebuild begins with the
  // count at zero, so there is a place for it now, or a later start of
  // this accept loop serves it.
  size_t open_now;
  if (listener.held.valid() && TakePlace(&open_now)) {
    ServeAccepted(listener, std::move(listener.held), open_now);
  }
  AcceptLoopEnded();
}

void HttpServer::ConnectionOpened(size_t open_now) {
  size_t peak = peak_connections_.load();
  while (open_now > peak && !peak_connections_.compare_exchange_weak(peak, open_now)) {
  }
}

void HttpServer::ConnectionClosed() {
  size_t before = open_connections_.fetch_sub(1);
  if (rooms_awaited_.load() > 0) {
    // Wakes the accept loops that wait for room, each on its own loop.
    for (size_t i = 0; i < pool_.size(); ++i) {
      try {
        pool_.loop(i).Post([this, i] {
          for (auto& listener : listeners_) {
            if (listener->loop != i || !listener->for_room) continue;
            EndWait(*listener);
            EndPause(*listener);
            Accept(*listener);
          }
        });
      } catch (const std::bad_alloc&) {
        // That loop's accept loops wait for the next close.
      }
    }
  }
  if (before == 1 && context_.limits.recycle_after > 0 &&
      peak_connections_.load() >= context_.limits.recycle_after) {
    BeginRecycle();
  }
}

bool HttpServer::CloseAnIdleConnection(size_t tried) {
  // The loop whose idle connection has waited longest; each loop says when
  // its own began to wait.
  size_t oldest = pool_.size();
  auto oldest_since = std::chrono::steady_clock::time_point::max();
  for (size_t i = 0; i < pool_.size(); ++i) {
    auto since = pool_.loop(i).idle.OldestSince();
    if (since < oldest_since) {
      oldest = i;
      oldest_since = since;
    }
  }
  // None: the first to become idle makes room (it claims what is owed), or
  // a connection that ends.
  if (oldest == pool_.size()) return false;
  pool_.loop(oldest).Post([this, oldest, tried] {
    if (pool_.loop(oldest).idle.CloseOldest([this] { return ClaimEviction(); })) {
      return;
    }
    // It became busy meanwhile, or closed, or room came otherwise: look
    // again while an eviction is owed.
    if (evictions_owed_.load() > 0 && tried + 1 < pool_.size() + 1) {
      CloseAnIdleConnection(tried + 1);
    }
  });
  return true;
}

}  // namespace kelto
