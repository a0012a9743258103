// What the connections of one page loop share: the loop's readiness set,
// deadlines and idle list, one buffer that reads land in, the batch of
// answers being gathered and the Date line they carry, and the handler's
// answer rendered for the loop. Only one connection runs at a time, and it
// leaves the batch empty when it stops. Destroying the loop ends its
// connections.
//
// Made by the loop's first connection, held by the loop (EventLoop::sessions)
// until a burst's end finds it with none (HttpServer::ReturnBurstMemory).
// For the session's own files; used on the loop's thread only.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "launcher/failure_server/answer.h"
#include "launcher/failure_server/answer_batch.h"
#include "launcher/failure_server/event_loop.h"
#include "launcher/failure_server/http_session.h"

namespace kelto::session {

class Connection;

class SessionLoop {
 public:
  explicit SessionLoop(EventLoop& loop) : events(loop), idle(loop.idle) {}
  ~SessionLoop();
  SessionLoop(const SessionLoop&) = delete;
  SessionLoop& operator=(const SessionLoop&) = delete;

  // Room for one read.
  char* Scratch();

  // The loop's list of its connections, which it destroys with itself.
  void Add(Connection* connection);
  void Remove(Connection* connection);
  bool empty() const { return connections_ == nullptr; }

  // Begins a batch: the Date of the answers it gathers.
  void BeginBatch();

  // The handler's answer with the batch's Date: its head and its body. The
  // head is rendered once per loop for each Connection header, when first
  // asked for; a small page is rendered with it, so that the answer is
  // written from one buffer, a larger one is the context's own, shared.
  std::pair<std::string_view, std::string_view> HandlerAnswer(ConnectionHeader connection,
                                                              bool head_request);

  EventLoop& events;
  IdleConnections& idle;
  const SessionContext* context = nullptr;
  AnswerBatch batch;
  DateLine date{};  // set when a batch begins

 private:
  static constexpr size_t kConnectionHeaders = 3;
  // The largest page rendered with each head of a loop: three copies a loop.
  static constexpr size_t kRenderedPageMax = 16 * 1024;

  std::unique_ptr<char[]> scratch_;
  Connection* connections_ = nullptr;
  std::array<std::string, kConnectionHeaders> rendered_;  // [ConnectionHeader]
  DateLine rendered_date_{};
};

}  // namespace kelto::session
