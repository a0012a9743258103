#include "launcher/failure_server/connection.h"

namespace kelto::session {

Connection::Step Connection::AnswerParsed(Input& in) {
  return Answer(in, Request{parser_->route(), parser_->head_request(), parser_->keep_alive(),
                            parser_->version()});
}

Connection::Step Connection::Answer(Input& in, const Request& request) {
  const Route& route = request.route;
  if ((outcome_ == Outcome::kAnswer || outcome_ == Outcome::kAnswerThenClose) &&
      route.kind == Route::kBadRequest) {
    outcome_ = Outcome::kBadRequest;
  }
  bool keep_alive = outcome_ == Outcome::kAnswer && request.keep_alive;
  ConnectionHeader connection = !keep_alive             ? ConnectionHeader::kClose
                                : request.version == 10 ? ConnectionHeader::kKeepAlive
                                                        : ConnectionHeader::kNone;
  bool head = request.head;

  AnswerBatch& batch = loop_.batch;
  if (batch.empty()) loop_.BeginBatch();
  const DateLine& date = loop_.date;
  bool redirect = false;
  switch (outcome_) {
    case Outcome::kBadRequest:
      batch.Add(context_.bad_request.Buffers(date, connection, head), in.data);
      break;
    case Outcome::kHeaderTooLarge:
      batch.Add(context_.header_too_large.Buffers(date, connection, head), in.data);
      break;
    case Outcome::kNotImplemented:
      batch.Add(context_.not_implemented.Buffers(date, connection, head), in.data);
      break;
    case Outcome::kAnswer:
    case Outcome::kAnswerThenClose:
      // A bad request's route has made it a 400 above.
      if (route.kind == Route::kHandler) {
        auto [answer_head, body] = loop_.HandlerAnswer(connection, head);
        batch.Add(answer_head, body, in.data);
      } else {
        redirect_head_ = AnswerHead(301, {}, route.location, 0);
        batch.Add(ComposeAnswer(redirect_head_, date, connection, {}, head), in.data);
        redirect = true;
      }
      break;
  }
  parser_.reset();
  chunks_.reset();
  phase_ = Phase::kBetween;

  if (!keep_alive) {
    // A client that asked for the close and sent nothing beyond its
    // request reads the answer and closes too; only one that may still be
    // sending (a body not read, pipelined bytes, a broken request) is
    // waited for.
    then_ = outcome_ != Outcome::kAnswer || in.size > 0 ? Then::kLinger : Then::kClose;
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
  if (redirect || batch.full()) return Flush(in);
  return Step::kGoOn;
}

}  // namespace kelto::session
