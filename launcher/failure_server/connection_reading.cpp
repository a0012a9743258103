#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "launcher/failure_server/connection.h"
#include "launcher/failure_server/plain_request.h"

namespace kelto::session {

namespace http = boost::beast::http;

Step Connection::Feed(Input in, bool own) {
  Step step = Parse(in);
  if (step == Step::kGoOn && !loop_.batch.empty()) step = Flush(in);
  if (step == Step::kEnded) return step;
  if (std::holds_alternative<Lingering>(phase_)) {
    in_.Clear();
  } else if (own) {
    in_.Consume(in_.size() - in.size);
  } else if (in.size > 0) {
    in_.Assign(in.data, in.size);
  }
  return step;
}

Step Connection::Parse(Input& in) {
  for (;;) {
    std::optional<Step> stop;
    if (std::holds_alternative<Between>(phase_)) {
      stop = ParseBetween(in);
    } else if (auto* header = std::get_if<InHeader>(&phase_)) {
      stop = ParseHeader(in, *header);
    } else if (auto* body = std::get_if<InBody>(&phase_)) {
      stop = ParseBody(in, *body);
    } else {
      return Step::kGoOn;
    }
    if (stop) return *stop;
  }
}

std::optional<Step> Connection::ParseBetween(Input& in) {
  const ServerLimits& limits = context_.limits;
  // Only here are empty lines skipped: inside a request a CR LF is part of
  // it, whichever read it came in. Line ends alone leave the connection
  // idle, where it was among the idle.
  if (!SkipEmptyLines(in)) return Step::kGoOn;
  idle_since_.reset();
  loop_.idle.Remove(this);
  if (PlainRequest plain; ReadPlainRequest(in.view(), limits.header_limit, &plain)) {
    Route route = context_.router.Match(plain.head ? "HEAD" : "GET", plain.target);
    in.Consume(plain.size);
    Step step = Answer(in, Request{route, plain.head, true, 11}, Outcome::kAnswer);
    if (step != Step::kGoOn) return step;
    return std::nullopt;
  }
  parser_.emplace(context_.router);
  parser_->header_limit(static_cast<std::uint32_t>(limits.header_limit));
  // The first request's clock runs from the accept; a later one's from its
  // first byte, when the header does not come whole.
  phase_ = InHeader{.clock = first_request_, .request_line = false, .read = 0};
  return std::nullopt;
}

std::optional<Step> Connection::ParseHeader(Input& in, InHeader& header) {
  const ServerLimits& limits = context_.limits;
  if (!header.request_line) header.request_line = ServeMinorVersionsAsHttp11(in);
  // The parser applies its limit to the request line and to the fields
  // apart, each from where a call began: the header's size is bounded here,
  // by giving it no byte past the limit. So the input kept never holds more
  // than one header and one read.
  const size_t room = limits.header_limit - header.read;
  const size_t given = std::min(in.size, room);
  boost::system::error_code ec;
  size_t used = parser_->put(boost::asio::buffer(in.data, given), ec);
  in.Consume(used);
  header.read += used;
  Outcome outcome = Outcome::kAnswer;
  if (ec == http::error::need_more) {
    if (!header.clock) {
      header.clock = true;
      SetDeadline(Clock::now() + limits.header_timeout);
    }
    if (given < room) return Step::kGoOn;
    outcome = Outcome::kHeaderTooLarge;
  } else if (ec == http::error::header_limit) {
    outcome = Outcome::kHeaderTooLarge;
  } else if (parser_->is_header_done() &&
             parser_->framing() == TransferCodingVerdict::kNotImplemented) {
    outcome = Outcome::kNotImplemented;
  } else if (ec) {
    outcome = Outcome::kBadRequest;
  }
  // Both leave the header, and `header` with it.
  if (outcome == Outcome::kAnswer && !parser_->is_done()) {
    if (BeginBody()) return std::nullopt;
    outcome = Outcome::kAnswerThenClose;
  }
  if (Step step = AnswerParsed(in, outcome); step != Step::kGoOn) return step;
  return std::nullopt;
}

std::optional<Step> Connection::ParseBody(Input& in, InBody& body) {
  Outcome outcome = Outcome::kAnswer;
  switch (parser_->ReadBody(in, context_.limits.header_limit)) {
    case BodyRead::kNeedMore:
      if (!body.clock) {
        body.clock = true;
        SetDeadline(Clock::now() + context_.limits.body_timeout);
      }
      return Step::kGoOn;
    case BodyRead::kDone:
      break;
    case BodyRead::kBad:
      outcome = Outcome::kBadRequest;
      break;
    case BodyRead::kTooLarge:
      outcome = Outcome::kAnswerThenClose;
      break;
  }
  if (Step step = AnswerParsed(in, outcome); step != Step::kGoOn) return step;
  return std::nullopt;
}

bool Connection::BeginBody() {
  const ServerLimits& limits = context_.limits;
  if (parser_->expects_continue() || parser_->content_length().value_or(0) > limits.body_limit) {
    return false;
  }
  parser_->body_limit(limits.body_limit);
  phase_ = InBody{};
  return true;
}

}  // namespace kelto::session
