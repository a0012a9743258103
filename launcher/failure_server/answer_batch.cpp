#include "launcher/failure_server/answer_batch.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace kelto::session {

void AnswerBatch::Add(const AnswerBuffers& buffers, const char* after) {
  Begin(after);
  for (const boost::asio::const_buffer& buffer : buffers) {
    Append(std::string_view(static_cast<const char*>(buffer.data()), buffer.size()));
  }
  End(std::string_view(static_cast<const char*>(buffers.back().data()), buffers.back().size()));
}

void AnswerBatch::Add(std::string_view head, std::string_view body, const char* after) {
  Begin(after);
  Append(head);
  Append(body);
  End(body);
}

bool AnswerBatch::Write(int fd, PendingAnswer* rest, const char** resume, bool last) {
  *resume = nullptr;
  msghdr message{};
  message.msg_iov = iov_.data();
  message.msg_iovlen = count_;
  ssize_t n;
  do {
    n = ::sendmsg(fd, &message, MSG_NOSIGNAL | (last ? MSG_MORE : 0));
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    Clear();
    return false;
  }
  size_t written = n < 0 ? 0 : static_cast<size_t>(n);
  for (size_t a = 0; a < answers_; ++a) {
    const Entry& answer = entries_[a];
    if (written >= answer.size) {
      written -= answer.size;
      continue;
    }
    // The head's rest is copied; the body's is referenced.
    size_t left = answer.size - written;
    size_t head_left = left > answer.body.size() ? left - answer.body.size() : 0;
    rest->head.clear();
    rest->head_written = 0;
    for (size_t i = answer.first; i < answer.end && rest->head.size() < head_left; ++i) {
      const char* bytes = static_cast<const char*>(iov_[i].iov_base);
      size_t size = iov_[i].iov_len;
      size_t skip = std::min(written, size);
      written -= skip;
      rest->head.append(bytes + skip, std::min(size - skip, head_left - rest->head.size()));
    }
    rest->body = answer.body.substr(answer.body.size() - (left - head_left));
    if (a + 1 < answers_) *resume = answer.after;
    break;
  }
  Clear();
  return true;
}

void AnswerBatch::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  Entry& answer = entries_[answers_];
  if (count_ > answer.first) {
    iovec& last = iov_[count_ - 1];
    if (static_cast<const char*>(last.iov_base) + last.iov_len == bytes.data()) {
      last.iov_len += bytes.size();
      answer.size += bytes.size();
      return;
    }
  }
  iov_[count_++] = iovec{const_cast<char*>(bytes.data()), bytes.size()};
  answer.size += bytes.size();
}

void AnswerBatch::End(std::string_view body) {
  Entry& answer = entries_[answers_++];
  answer.end = count_;
  answer.body = body;
}

}  // namespace kelto::session
