/*
 * Drives many non-blocking client connections from one thread through one epoll set and sorts what
 * the server does with them into counts. Open fills connections_; a connection's index there is
 * what its epoll events carry, so entries, failed ones too, keep their place until CloseAll. Round
 * and SendSlowly then work on the connections still marked open, collect bytes with Drain and
 * unmark those the server ends. TimedGet stands apart with one blocking socket, but shares with
 * Round the parser, which runs again over the whole buffer after a read.
 */
#include "tests/support/http_load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kelto::testing {

namespace {

using std::chrono::milliseconds;

constexpr size_t kMaxHead = 64 * 1024;

enum class Parse { kIncomplete, kComplete, kMalformed };

// Lowers just the text, so prefix must be given in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// One answer at the start of `data`: its status, its body, and the bytes it
// takes. The body is framed by Content-Length (absent for HEAD).
Parse ParseAnswer(std::string_view data, bool head, int* status, std::string_view* body,
                  size_t* used) {
  size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    return data.size() > kMaxHead ? Parse::kMalformed : Parse::kIncomplete;
  }
  // Keeps the last header line's CRLF, so that each find in the loop below succeeds and the loop
  // ends when at reaches that final CRLF.
  std::string_view header = data.substr(0, end + 2);
  // Offsets as in "HTTP/1.1 200": the minor version at 7, a space at 8, the status at 9 to 11.
  if (header.size() < 13 || header.substr(0, 7) != "HTTP/1." || header[8] != ' ') {
    return Parse::kMalformed;
  }
  *status = std::atoi(std::string(header.substr(9, 3)).c_str());
  long length = -1;
  for (size_t at = header.find("\r\n"); at + 2 < header.size();) {
    size_t next = header.find("\r\n", at + 2);
    std::string_view line = header.substr(at + 2, next - at - 2);
    if (StartsWithNoCase(line, "content-length:")) {
      length = std::strtol(std::string(line.substr(15)).c_str(), nullptr, 10);
    }
    at = next;
  }
  // A missing or negative length is malformed even for HEAD, whose answer must carry the header
  // although no body is counted.
  if (length < 0) return Parse::kMalformed;
  size_t body_size = head ? 0 : static_cast<size_t>(length);
  // With end = 60 and a length of 25, the answer is whole at 60 + 4 + 25 = 89 bytes. The body is a
  // view into data, valid while the caller leaves its buffer unchanged.
  if (data.size() < end + 4 + body_size) return Parse::kIncomplete;
  *body = data.substr(end + 4, body_size);
  *used = end + 4 + body_size;
  return Parse::kComplete;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Timeout for epoll_wait. A time already past gives 0, since -1 would make the wait endless. The
// cap of 1000 ms just wakes the callers early, and they look at the clock again: 2.5 s left gives
// 1000.
int MillisUntil(LoadClock::time_point at) {
  auto left = std::chrono::duration_cast<milliseconds>(at - LoadClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

std::string Describe(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Keeps the first fault and drops later ones, so a cause is not overwritten by what follows from
// it.
void Note(std::string* fault, std::string text) {
  if (fault->empty()) *fault = std::move(text);
}

// Reads what is there without waiting; false when the peer closed or the
// connection failed.
bool Drain(int fd, std::string* into) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      into->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // 0 is the peer's close, anything else a failure. Bytes read before it are already in the
    // buffer, and callers still look at them.
    return false;
  }
}

}  // namespace

uint64_t RaiseOpenFileLimitToHard() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Read back because a failed setrlimit is ignored: the caller learns the limit really in force.
  return limit.rlim_cur;
}

void SetOpenFileSoftLimit(uint64_t soft) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = std::min<rlim_t>(soft, limit.rlim_max);
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

TimedAnswer TimedGet(uint16_t port, milliseconds timeout) {
  TimedAnswer answer;
  auto start = LoadClock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    answer.fault = Describe("socket", errno);
    return answer;
  }
  timeval tv{};
  // A timeout of 2500 ms becomes 2 s and 500000 us. It bounds each blocking call by itself, not
  // the whole exchange; on Linux the send timeout covers connect too.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr = Loopback(port);
  static constexpr char kRequest[] = "GET / HTTP/1.1\r\nHost: load\r\nConnection: close\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    answer.fault = Describe("connect", errno);
  } else if (::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) !=
             static_cast<ssize_t>(sizeof kRequest - 1)) {
    answer.fault = Describe("send", errno);
  } else {
    std::string received;
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        answer.fault = n == 0 ? "closed before a whole answer" : Describe("recv", errno);
        break;
      }
      received.append(buf, static_cast<size_t>(n));
      int status = 0;
      std::string_view body;
      size_t used = 0;
      Parse parse = ParseAnswer(received, false, &status, &body, &used);
      if (parse == Parse::kMalformed) {
        answer.fault = "malformed answer: " + received.substr(0, 200);
        break;
      }
      if (parse == Parse::kComplete) {
        answer.latency = LoadClock::now() - start;
        answer.status = status;
        answer.body = std::string(body);
        break;
      }
    }
  }
  ::close(fd);
  return answer;
}

ConnectionFleet::ConnectionFleet() : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

ConnectionFleet::~ConnectionFleet() {
  CloseAll();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

// Starts connects until in_flight are pending, then waits for some to end before starting more; a
// connect that succeeds at once does not count as pending. in_flight must be at least 1, or
// nothing is started before the deadline.
size_t ConnectionFleet::Open(uint16_t port, size_t count, LoadClock::time_point deadline,
                             size_t in_flight, std::string* fault) {
  const sockaddr_in addr = Loopback(port);
  size_t started = 0, pending = 0, connected = 0;
  std::vector<epoll_event> events(1024);
  auto connected_now = [&](size_t i) {
    Connection& c = connections_[i];
    c.connecting = false;
    c.open = true;
    epoll_event ev{};
    // From here on the connection is watched for reading. Left on EPOLLOUT, an idle socket would
    // be reported writable by each wait, as the set is level-triggered.
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = i;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
    ++connected;
  };
  while ((started < count || pending > 0) && LoadClock::now() < deadline) {
    while (started < count && pending < in_flight) {
      ++started;
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        Note(fault, Describe("socket", errno));
        count = started;  // no more descriptors: stop starting
        break;
      }
      size_t i = connections_.size();
      connections_.emplace_back();
      connections_.back().fd = fd;
      connections_.back().connecting = true;
      connections_.back().connect_started = LoadClock::now();
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.u64 = i;
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
      int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      if (rc == 0) {
        connected_now(i);
      } else if (errno == EINPROGRESS) {
        ++pending;
      } else {
        Note(fault, Describe("connect", errno));
        connections_[i].connecting = false;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
      }
    }
    int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()),
                         MillisUntil(deadline));
    for (int k = 0; k < n; ++k) {
      size_t i = events[k].data.u64;
      Connection& c = connections_[i];
      if (!c.connecting) continue;
      --pending;
      // EPOLLOUT says that the connect has ended, not how; SO_ERROR holds its errno, or 0 for
      // success.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) {
        connected_now(i);
      } else {
        Note(fault, Describe("connect", err));
        c.connecting = false;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
      }
    }
  }
  if (connected < count)
    Note(fault, "connections not made in time: " + std::to_string(count - connected));
  return connected;
}

RoundResult ConnectionFleet::Round(std::string_view request, int status, std::string_view body,
                                   bool head, LoadClock::time_point deadline) {
  // kOut: not open when the round began. kSending: part of the request is unsent and EPOLLOUT is
  // watched. kReading: the answer is awaited. kDone: the outcome is counted.
  enum State : uint8_t { kOut, kSending, kReading, kDone };
  RoundResult result;
  std::vector<State> state(connections_.size(), kOut);
  std::vector<bool> right(connections_.size(), false);
  size_t active = 0;

  auto close_connection = [&](size_t i) {
    // The descriptor stays open until CloseAll; leaving the epoll set is what keeps a dead
    // connection from waking each later wait.
    connections_[i].open = false;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, connections_[i].fd, nullptr);
  };
  auto watch = [&](size_t i, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = i;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, connections_[i].fd, &ev);
  };
  // Sends what is left of the request; false when the connection failed.
  auto send_rest = [&](size_t i) {
    Connection& c = connections_[i];
    while (c.sent < request.size()) {
      ssize_t n = ::send(c.fd, request.data() + c.sent, request.size() - c.sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (state[i] != kSending) watch(i, EPOLLIN | EPOLLRDHUP | EPOLLOUT);
        state[i] = kSending;
        return true;
      } else {
        return false;
      }
    }
    if (state[i] == kSending) watch(i, EPOLLIN | EPOLLRDHUP);
    state[i] = kReading;
    return true;
  };

  for (size_t i = 0; i < connections_.size(); ++i) {
    Connection& c = connections_[i];
    if (!c.open) continue;
    c.received.clear();
    c.sent = 0;
    state[i] = kReading;  // watched for reading since it connected
    if (!send_rest(i)) {
      ++result.closed;
      // errno is still that of send here; closing first would let epoll_ctl change it.
      Note(&result.first_fault, Describe("send", errno));
      close_connection(i);
      state[i] = kDone;
      continue;
    }
    ++active;
  }

  std::vector<epoll_event> events(1024);
  while (active > 0 && LoadClock::now() < deadline) {
    int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()),
                         MillisUntil(deadline));
    for (int k = 0; k < n; ++k) {
      size_t i = events[k].data.u64;
      Connection& c = connections_[i];
      if (!c.open) continue;
      if (state[i] == kSending && (events[k].events & EPOLLOUT)) {
        if (!send_rest(i)) {
          ++result.closed;
          Note(&result.first_fault, Describe("send", errno));
          close_connection(i);
          state[i] = kDone;
          --active;
          continue;
        }
      }
      if (!(events[k].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) continue;
      bool alive = Drain(c.fd, &c.received);
      if (state[i] == kDone || state[i] == kOut) {
        // Beyond this round's answer: the server closed the connection, or
        // sent what it should not have.
        if (!c.received.empty() && right[i]) {
          // The answer was counted as right when it came; the extra bytes move it over, say from
          // 10 right and 0 wrong to 9 and 1, so the sum stays the same.
          right[i] = false;
          ++result.wrong;
          --result.right;
          Note(&result.first_fault, "bytes after the answer: " + c.received.substr(0, 200));
          c.received.clear();
        }
        if (!alive) close_connection(i);
        continue;
      }
      int got_status = 0;
      std::string_view got_body;
      size_t used = 0;
      Parse parse = ParseAnswer(c.received, head, &got_status, &got_body, &used);
      // More is awaited while the peer is there. A whole answer that arrives together with the
      // close is judged like any other, and the connection is closed after that.
      if (parse == Parse::kIncomplete && alive) continue;
      --active;
      state[i] = kDone;
      if (parse == Parse::kIncomplete) {
        ++result.closed;
        Note(&result.first_fault,
             "closed before a whole answer (" + std::to_string(c.received.size()) + " bytes)");
      } else if (parse == Parse::kMalformed || got_status != status || got_body != body ||
                 used != c.received.size()) {
        ++result.wrong;
        Note(&result.first_fault, "unexpected answer: " + c.received.substr(0, 200));
      } else {
        ++result.right;
        right[i] = true;
      }
      // Must follow the comparison, because got_body points into received. Once emptied, the
      // buffer shows whatever comes later as bytes after the answer.
      c.received.clear();
      if (!alive) close_connection(i);
    }
  }
  // The counts add up: right, wrong, closed and unanswered together equal the number of
  // connections open when the round began.
  result.unanswered = active;
  if (active > 0)
    Note(&result.first_fault, std::to_string(active) + " answers did not come in time");
  return result;
}

size_t ConnectionFleet::StillOpen() {
  std::vector<pollfd> fds;
  for (const Connection& c : connections_) {
    if (c.open) fds.push_back(pollfd{c.fd, POLLIN | POLLRDHUP, 0});
  }
  if (fds.empty()) return 0;
  // A timeout of 0 makes poll just look. It refuses more entries than the soft open-file limit,
  // and a failure gives 0, so that limit must not be set below the number of open connections.
  if (::poll(fds.data(), fds.size(), 0) < 0) return 0;
  return static_cast<size_t>(
      std::count_if(fds.begin(), fds.end(), [](const pollfd& p) { return p.revents == 0; }));
}

SlowResult ConnectionFleet::SendSlowly(std::string_view header, milliseconds interval,
                                       LoadClock::time_point deadline) {
  SlowResult result;
  std::vector<size_t> sending;
  for (size_t i = 0; i < connections_.size(); ++i) {
    Connection& c = connections_[i];
    if (!c.open) continue;
    c.received.clear();
    c.sent = 0;
    sending.push_back(i);
  }
  size_t active = sending.size();

  // Records the server's close. The 408 test looks at the bytes gathered so far, so Drain must run
  // before this; a connection closed without a byte counts in neither answer field.
  auto closed = [&](size_t i) {
    Connection& c = connections_[i];
    auto now = LoadClock::now();
    c.open = false;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
    ++result.closed_by_server;
    result.seconds_to_close.push_back(
        std::chrono::duration<double>(now - c.connect_started).count());
    result.first_close = std::min(result.first_close, now);
    result.last_close = std::max(result.last_close, now);
    if (c.received.rfind("HTTP/1.1 408", 0) == 0) {
      ++result.answered_408;
    } else if (!c.received.empty()) {
      ++result.other_answer;
      Note(&result.first_fault, "answer to a slow header: " + c.received.substr(0, 200));
    }
    --active;
  };

  std::vector<epoll_event> events(1024);
  auto next_tick = LoadClock::now();
  while (active > 0 && LoadClock::now() < deadline) {
    if (LoadClock::now() >= next_tick) {
      for (size_t i : sending) {
        Connection& c = connections_[i];
        if (!c.open || c.sent >= header.size()) continue;
        // When the socket takes no byte now, sent is unchanged and the same byte is tried at the
        // next tick.
        ssize_t n = ::send(c.fd, header.data() + c.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == 1) {
          if (++c.sent == header.size()) {
            // Out of the count: the server did not cut it in time.
            ++result.header_completed;
            Note(&result.first_fault, "a slow header was sent whole and not cut");
            ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
            --active;
          }
        } else if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
          (void)Drain(c.fd, &c.received);
          closed(i);
        }
      }
      // Counted from the last planned tick, not from now, so delays do not add up. With 100 ms
      // ticks and a first pass that ends at 250 ms, the passes due at 100 and 200 follow at once
      // and the next waits for 300.
      next_tick += interval;
    }
    int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()),
                         MillisUntil(std::min(next_tick, deadline)));
    for (int k = 0; k < n; ++k) {
      size_t i = events[k].data.u64;
      Connection& c = connections_[i];
      if (!c.open) continue;
      if (!Drain(c.fd, &c.received)) closed(i);
    }
  }
  // Here closed_by_server, header_completed and still_open together equal the connections open at
  // the start.
  result.still_open = active;
  return result;
}

void ConnectionFleet::CloseAll() {
  // Closing a descriptor also takes it out of the epoll set, so the fleet can be filled again,
  // with indexes from 0.
  for (Connection& c : connections_) {
    if (c.fd >= 0) ::close(c.fd);
  }
  connections_.clear();
}

}  // namespace kelto::testing
