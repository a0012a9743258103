/*
 * Builds two complete 502 answers once, then runs one epoll loop per thread that sends them back
 * for each request header it finds. Loops share only those read-only strings; each has its own
 * epoll set, listener and per-descriptor input buffers, so no locking is needed. Listeners are
 * opened first, then the extra threads start, and the calling thread runs the first loop itself.
 */
#include "bench/ceiling_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

namespace kelto::bench {

namespace {

int Listen(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    std::fprintf(stderr, "ceiling server: listen on port %u: %s\n", port, std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

// One loop: its listener and the connections it accepted.
void Loop(int listener, const std::string& keep_answer, const std::string& close_answer) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  std::vector<std::string> pending;  // by descriptor: bytes of a request not yet whole
  epoll_event events[256];
  char buf[16384];
  for (;;) {
    int n = ::epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listener) {
        // Takes every waiting connection until accept4 fails; the listener is non-blocking, so an
        // empty queue ends this loop instead of stalling the other connections.
        for (;;) {
          int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          // Descriptor numbers are process-wide and get reused, so the table may have gaps, and a
          // slot is emptied before its new connection uses it.
          if (static_cast<size_t>(c) >= pending.size()) pending.resize(static_cast<size_t>(c) + 1);
          pending[static_cast<size_t>(c)].clear();
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      std::string& in = pending[static_cast<size_t>(fd)];
      bool done = false;
      for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
          in.append(buf, static_cast<size_t>(r));
          // A short read means the socket is drained for now. The epoll set is level-triggered, so
          // bytes arriving later are reported again.
          if (static_cast<size_t>(r) < sizeof buf) break;
          continue;
        }
        if (r < 0 && errno == EAGAIN) break;
        done = true;  // the end of the stream, or an error
        break;
      }
      std::string out;
      size_t start = 0;
      // Answers pipelined requests together: with two 18-byte requests, `end` is 14 then 32,
      // `start` becomes 18 then 36, and both answers go out in one write.
      for (size_t end; !done && (end = in.find("\r\n\r\n", start)) != std::string::npos;
           start = end + 4) {
        std::string_view request(in.data() + start, end - start);
        // Leaving off the first letter matches both "Connection" and "connection".
        bool close = request.find("onnection: close") != std::string_view::npos ||
                     request.find("onnection: Close") != std::string_view::npos;
        out += close ? close_answer : keep_answer;
        if (close) done = true;
      }
      // Keeps only the unfinished tail, which the next read extends.
      in.erase(0, start);
      if (!out.empty()) (void)!::write(fd, out.data(), out.size());
      if (done) {
        in.clear();
        ::close(fd);  // leaves the epoll set with its last descriptor
      }
    }
  }
}

}  // namespace

void RunCeilingServer(uint16_t port, int threads, const std::string& page) {
  std::string head =
      "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
      std::to_string(page.size()) + "\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\n";
  // `head` ends after a complete header line, so the extra CRLF here is the blank line before the
  // body.
  const std::string keep_answer = head + "\r\n" + page;
  const std::string close_answer = head + "Connection: close\r\n\r\n" + page;
  std::vector<int> listeners;
  for (int i = 0; i < threads; ++i) listeners.push_back(Listen(port));
  std::vector<std::thread> loops;
  // Starts at 1 because the calling thread serves listener 0; `threads` must be at least 1.
  for (int i = 1; i < threads; ++i) {
    loops.emplace_back(Loop, listeners[static_cast<size_t>(i)], std::cref(keep_answer),
                       std::cref(close_answer));
  }
  Loop(listeners[0], keep_answer, close_answer);
  std::exit(0);
}

}  // namespace kelto::bench
