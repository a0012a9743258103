#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "launcher/failure_server/connection.h"

namespace kelto::session {

Connection::Step Connection::Flush(Input& in) {
  const char* resume;
  if (!loop_.batch.Write(fd_, &out_, &resume, then_ != Then::kNext)) {
    End();
    return Step::kEnded;
  }
  if (!out_.empty()) {
    if (resume) {
      // The answer the write stopped in kept the connection alive, as did
      // every one before the last.
      in = Input{const_cast<char*>(resume), in.size + static_cast<size_t>(in.data - resume)};
      parser_.reset();
      chunks_.reset();
      phase_ = Phase::kBetween;
      then_ = Then::kNext;
    }
    resume_ = phase_;
    phase_ = Phase::kWrite;
    SetDeadline(Clock::now() + context_.limits.write_timeout);
    // Watched for room only: input that waits meanwhile is left unread.
    return Watched(EventLoop::Interest::kOutput) ? Step::kWait : Step::kEnded;
  }
  return AfterAnswers();
}

Connection::Step Connection::WritePending() {
  bool took = false;
  while (!out_.empty()) {
    iovec parts[2] = {
        {out_.head.data() + out_.head_written, out_.head.size() - out_.head_written},
        {const_cast<char*>(out_.body.data()), out_.body.size()},
    };
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (n > 0) {
      size_t written = static_cast<size_t>(n);
      size_t from_head = std::min(written, parts[0].iov_len);
      out_.head_written += from_head;
      out_.body.remove_prefix(written - from_head);
      took = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The timeout is for a client that takes nothing: one that goes on
      // taking the answer, however slowly, has it run from now.
      if (took) SetDeadline(Clock::now() + context_.limits.write_timeout);
      return Step::kWait;
    }
    End();
    return Step::kEnded;
  }
  out_.Clear();
  if (!Watched(EventLoop::Interest::kInput)) return Step::kEnded;
  phase_ = resume_;
  if (then_ == Then::kNext) {
    // As though the answers had just been written: the next request's
    // clocks start from here.
    if (phase_ == Phase::kBetween) {
      Clock::time_point now = Clock::now();
      idle_since_ = now;
      SetDeadline(now + context_.limits.idle_timeout);
    }
    header_clock_ = false;
    body_clock_ = false;
  }
  return AfterAnswers();
}

Connection::Step Connection::AfterAnswers() {
  if (nodelay_due_) {
    nodelay_due_ = false;
    int one = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  switch (then_) {
    case Then::kNext:
      return Step::kGoOn;
    case Then::kClose:
      // The end of the stream goes out now, with the answer's last bytes,
      // which were held back for it. So no close can take them with it
      // either: a client whose bytes come after its request and before the
      // close gets a reset, after the answer.
      (void)::shutdown(fd_, SHUT_WR);
      End();
      return Step::kEnded;
    case Then::kLinger:
      break;
  }
  // After the last answer: stop sending, and read and drop what the
  // client still sends until it closes, for a bounded time and amount.
  if (::shutdown(fd_, SHUT_WR) != 0) {
    End();
    return Step::kEnded;
  }
  SetDeadline(Clock::now() + context_.limits.linger_timeout);
  phase_ = Phase::kLinger;
  drained_ = 0;
  return Step::kGoOn;
}

void Connection::Drain() {
  for (;;) {
    if (drained_ >= context_.limits.body_limit) {
      End();
      return;
    }
    ssize_t n = ::recv(fd_, loop_.Scratch(), kReadSize, 0);
    if (n > 0) {
      drained_ += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      WaitForInput();
      return;
    }
    End();
    return;
  }
}

}  // namespace kelto::session
