// The writing out of a connection's answers: the answers to the requests of
// one read, gathered and written with one system call, and what is left of
// an answer the system did not take whole.
//
// For the session's own files (connection.h); not thread-safe.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "launcher/failure_server/answer.h"

namespace kelto::session {

// What is left of an answer that the system did not take whole: the rest of
// its head, copied (it is small, and the bytes it came from change: the
// loop's Date line), and the rest of its body, referenced where it lies for
// the loop's life (the page, a canned body), never copied.
struct PendingAnswer {
  std::string head;
  size_t head_written = 0;
  std::string_view body;

  bool empty() const { return head_written == head.size() && body.empty(); }
  void Clear() {
    std::string().swap(head);
    head_written = 0;
    body = {};
  }
};

// The answers to the requests of one read, gathered to be written with one
// system call. The bytes stay where they are (canned answers, the page, the
// loop's Date line, a connection's redirect head) until the write.
class AnswerBatch {
 public:
  bool empty() const { return answers_ == 0; }
  bool full() const { return answers_ == kBatchAnswers; }

  // An answer whose bytes are `buffers`, the last of them its body; `after`:
  // where the input after its request begins.
  void Add(const AnswerBuffers& buffers, const char* after);
  // An answer of `head` and then `body` (which may follow `head` in one
  // buffer).
  void Add(std::string_view head, std::string_view body, const char* after);

  // Writes the batch, empty afterwards; false when the connection failed.
  // When the system did not take it all, *rest is what is left of the
  // answer it stopped in; when that answer is not the last, *resume is
  // where the input after its request begins (the answers after it are
  // dropped, to be made again), else null (an answer's input end does not
  // tell whether it is the last: a request refused at its first byte used
  // none). `last`: the caller shuts sending down next, so the system may
  // hold the last bytes back to send them with the end of the stream.
  bool Write(int fd, PendingAnswer* rest, const char** resume, bool last);

  void Clear() { count_ = answers_ = 0; }

 private:
  static constexpr size_t kBatchAnswers = 64;
  struct Entry {
    size_t first = 0;  // its buffers in iov_
    size_t end = 0;
    size_t size = 0;
    std::string_view body;
    const char* after = nullptr;
  };

  void Begin(const char* after) { entries_[answers_] = Entry{count_, count_, 0, {}, after}; }
  // Adds `bytes`, in the buffer before when they follow it there.
  void Append(std::string_view bytes);
  void End(std::string_view body);

  std::array<iovec, kBatchAnswers * std::tuple_size_v<AnswerBuffers>> iov_;
  std::array<Entry, kBatchAnswers> entries_;
  size_t count_ = 0;
  size_t answers_ = 0;
};

}  // namespace kelto::session
