#include "launcher/failure_server/connection.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace kelto::session {

Connection::~Connection() {
  loop_.idle.Remove(this);
  Disarm();
  if (load_) load_->fetch_sub(1, std::memory_order_relaxed);
}

void Connection::Start() {
  try {
    SetDeadline(Clock::now() + context_.limits.header_timeout);
  } catch (const std::bad_alloc&) {
    End();
    return;
  }
  Run();
}

void Connection::Run() {
  try {
    Serve();
  } catch (const std::bad_alloc&) {
    // Only growing a buffer or a deadline's entry can throw; nothing
    // after End does.
    End();
  }
}

void Connection::Serve() {
  for (;;) {
    if (!out_.empty()) {
      if (WritePending() != Step::kGoOn) return;
      // What was read before the write had to wait.
      if (!std::holds_alternative<Lingering>(phase_) && in_.size() > 0) {
        if (Feed(Input{in_.data(), in_.size()}, true) != Step::kGoOn) return;
      }
      continue;
    }
    if (auto* linger = std::get_if<Lingering>(&phase_)) {
      Drain(*linger);
      return;
    }
    const size_t kept = in_.size();
    char* at = kept > 0 ? in_.Reserve(kReadSize) : loop_.Scratch();
    ssize_t n = ::recv(fd_, at, kReadSize, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      WaitForInput();
      return;
    }
    // The client has closed or the connection failed; a request cut off
    // so gets no answer.
    if (n <= 0) {
      End();
      return;
    }
    Input input{at, static_cast<size_t>(n)};
    if (kept > 0) {
      in_.Commit(input.size);
      input = Input{in_.data(), in_.size()};
    }
    if (Feed(input, kept > 0) != Step::kGoOn) return;
    if (std::holds_alternative<Lingering>(phase_)) continue;
    // A short read took all there was; the loop tells of what comes
    // later, the end of the stream included.
    if (static_cast<size_t>(n) < kReadSize) {
      WaitForInput();
      return;
    }
  }
}

void Connection::WaitForInput() {
  if (std::holds_alternative<Between>(phase_) && in_.size() == 0 && idle_since_) {
    // A client waits for room that no idle connection could make when it
    // came: this one, idle from now on, makes it.
    if (context_.evictions_owed && context_.evictions_owed->load() > 0 && !NextRequestBegun() &&
        context_.claim_eviction()) {
      End();
      return;
    }
    loop_.idle.Add(this, *idle_since_);
  }
  (void)Watched(EventLoop::Interest::kInput);
}

bool Connection::Watched(EventLoop::Interest interest) {
  if (watched_ == interest) return true;
  int err =
      watched_ ? loop_.events.Change(fd_, this, interest) : loop_.events.Watch(fd_, this, interest);
  if (err != 0) {
    End();
    return false;
  }
  watched_ = interest;
  return true;
}

void Connection::SetDeadline(Clock::time_point deadline) {
  deadline_ = deadline;
  if (!armed_ || deadline < armed_->at) Arm(deadline);
}

void Connection::Arm(Clock::time_point at) {
  Disarm();
  armed_ = Armed{loop_.events.AddDeadline(at, this), at};
}

void Connection::Disarm() {
  if (armed_) loop_.events.RemoveDeadline(armed_->entry);
  armed_.reset();
}

void Connection::OnDeadline() {
  armed_.reset();  // the loop has let go of the entry
  if (Clock::now() < deadline_) {
    try {
      Arm(deadline_);
      return;
    } catch (const std::bad_alloc&) {
    }
  }
  End();
}

bool Connection::NextRequestBegun() {
  int pending = 0;
  return ::ioctl(fd_, FIONREAD, &pending) == 0 && pending > 0;
}

void Connection::End() {
  SessionLoop& loop = loop_;
  loop.batch.Clear();
  loop.Remove(this);
  loop.events.Drop(this);
  delete this;
  loop.context->connection_closed();
}

}  // namespace kelto::session
