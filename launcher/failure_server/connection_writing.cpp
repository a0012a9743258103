#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "launcher/failure_server/connection.h"

namespace kelto::session {

Step Connection::AnswerParsed(Input& in, Outcome outcome) {
  return Answer(
      in,
      Request{parser_->route(), parser_->head_request(), parser_->keep_alive(), parser_->version()},
      outcome);
}

Step Connection::Answer(Input& in, const Request& request, Outcome outcome) {
  const bool answered = outcome == Outcome::kAnswer || outcome == Outcome::kAnswerThenClose;
  if (answered && request.route.kind == Route::kBadRequest) outcome = Outcome::kBadRequest;
  const bool keep_alive = outcome == Outcome::kAnswer && request.keep_alive;
  const ConnectionHeader connection = !keep_alive             ? ConnectionHeader::kClose
                                      : request.version == 10 ? ConnectionHeader::kKeepAlive
                                                              : ConnectionHeader::kNone;
  if (loop_.batch.empty()) loop_.BeginBatch();
  const bool redirect = AddAnswer(in, request, outcome, connection);
  parser_.reset();
  phase_ = Between{};

  if (!keep_alive) {
    // A client that asked for the close and sent nothing beyond its
    // request reads the answer and closes too; only one that may still be
    // sending (a body not read, pipelined bytes, a broken request) is
    // waited for.
    then_ = outcome != Outcome::kAnswer || in.size > 0 ? Then::kLinger : Then::kClose;
    return Flush(in);
  }
  then_ = Then::kNext;
  // Answers after the first may follow one another while the client has
  // not yet acknowledged the one before; without this the system would
  // hold each back for that acknowledgement. A connection closed after
  // one answer never needs it, and is spared the call.
  if (first_request_) nodelay_due_ = true;
  first_request_ = false;
  Clock::time_point now = Clock::now();
  idle_since_ = now;
  SetDeadline(now + context_.limits.idle_timeout);
  if (redirect || loop_.batch.full()) return Flush(in);
  return Step::kGoOn;
}

bool Connection::AddAnswer(const Input& in, const Request& request, Outcome outcome,
                           ConnectionHeader connection) {
  AnswerBatch& batch = loop_.batch;
  const DateLine& date = loop_.date;
  switch (outcome) {
    case Outcome::kBadRequest:
      batch.Add(context_.bad_request.Buffers(date, connection, request.head), in.data);
      return false;
    case Outcome::kHeaderTooLarge:
      batch.Add(context_.header_too_large.Buffers(date, connection, request.head), in.data);
      return false;
    case Outcome::kNotImplemented:
      batch.Add(context_.not_implemented.Buffers(date, connection, request.head), in.data);
      return false;
    case Outcome::kAnswer:
    case Outcome::kAnswerThenClose:
      break;
  }
  // A bad request's route has made it a 400 already.
  if (request.route.kind == Route::kHandler) {
    auto [answer_head, body] = loop_.HandlerAnswer(connection, request.head);
    batch.Add(answer_head, body, in.data);
    return false;
  }
  redirect_head_ = AnswerHead(301, {}, request.route.location, 0);
  batch.Add(ComposeAnswer(redirect_head_, date, connection, {}, request.head), in.data);
  return true;
}

Step Connection::Flush(Input& in) {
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
      phase_ = Between{};
      then_ = Then::kNext;
    }
    SetDeadline(Clock::now() + context_.limits.write_timeout);
    // Watched for room only: input that waits meanwhile is left unread.
    return Watched(EventLoop::Interest::kOutput) ? Step::kWait : Step::kEnded;
  }
  return AfterAnswers();
}

Step Connection::WritePending() {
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
  if (then_ == Then::kNext) {
    // As though the answers had just been written: the next request's
    // clocks start from here.
    if (std::holds_alternative<Between>(phase_)) {
      Clock::time_point now = Clock::now();
      idle_since_ = now;
      SetDeadline(now + context_.limits.idle_timeout);
    } else if (auto* header = std::get_if<InHeader>(&phase_)) {
      header->clock = false;
    } else if (auto* body = std::get_if<InBody>(&phase_)) {
      body->clock = false;
    }
  }
  return AfterAnswers();
}

Step Connection::AfterAnswers() {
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
  phase_ = Lingering{};
  return Step::kGoOn;
}

void Connection::Drain(Lingering& linger) {
  for (;;) {
    if (linger.drained >= context_.limits.body_limit) {
      End();
      return;
    }
    ssize_t n = ::recv(fd_, loop_.Scratch(), kReadSize, 0);
    if (n > 0) {
      linger.drained += static_cast<uint64_t>(n);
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
