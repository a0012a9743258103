// What the connections of one page loop share: the loop's readiness set,
// deadlines and idle list, one buffer that reads land in, the batch of
// answers being gathered and the Date line they carry, and the handler's
// answer rendered for the loop. Only one connection runs at a time, and it
// leaves the batch empty when it stops. Destroying the loop ends its
// connections.
//
// One per io_context, as an Asio service, made by the loop's first
// connection (after the services it uses, so that it is shut down before
// them). For the session's own files; used on the loop's thread only.
#pragma once

#include <array>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "launcher/failure_server/answer.h"
#include "launcher/failure_server/answer_batch.h"
#include "launcher/failure_server/deadline_watch.h"
#include "launcher/failure_server/http_session.h"
#include "launcher/failure_server/idle_connections.h"
#include "launcher/failure_server/socket_events.h"

namespace kelto::session {

class Connection;

class SessionLoop final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit SessionLoop(boost::asio::io_context& loop);
  ~SessionLoop() override { shutdown(); }

  // Room for one read.
  char* Scratch();

  // The loop's list of its connections, which it destroys with itself.
  void Add(Connection* connection);
  void Remove(Connection* connection);

  // Begins a batch: the Date of the answers it gathers.
  void BeginBatch();

  // The handler's answer with the batch's Date: its head and its body. The
  // head is rendered once per loop for each Connection header, when first
  // asked for; a small page is rendered with it, so that the answer is
  // written from one buffer, a larger one is the context's own, shared.
  std::pair<std::string_view, std::string_view> HandlerAnswer(ConnectionHeader connection,
                                                              bool head_request);

  SocketEvents& events;
  DeadlineWatch& watch;
  IdleConnections& idle;
  const SessionContext* context = nullptr;
  AnswerBatch batch;
  DateLine date{};  // set when a batch begins

 private:
  void shutdown() override;

  static constexpr size_t kConnectionHeaders = 3;
  // The largest page rendered with each head of a loop: three copies a loop.
  static constexpr size_t kRenderedPageMax = 16 * 1024;

  std::unique_ptr<char[]> scratch_;
  Connection* connections_ = nullptr;
  std::array<std::string, kConnectionHeaders> rendered_;  // [ConnectionHeader]
  DateLine rendered_date_{};
};

}  // namespace kelto::session
