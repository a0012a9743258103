// Arbitrary bytes as one connection's input to the real failure page server.
//
// The server runs once, in this process, on a loopback port; each input is
// sent on a fresh connection whose sending side is then shut. Whatever the
// bytes, the server must answer with a sequence of well-formed HTTP
// answers, each 502 with the page, 301 with a Location, 400, 431 or 501, and
// nothing after one that says "Connection: close", or close the connection;
// and it must go on answering others.
//
// An input that begins with the byte 0xF5 also says where its stream is cut:
// the next byte N (modulo 8) is the number of cuts, then N big-endian 16-bit
// offsets into the stream, then the stream. The stream is sent whole on one
// connection and in pieces on another, each piece only once the server has
// read the one before; both must get the same answers.
//
// Build and run (from the repository root) with the fuzz preset, which links
// the whole launcher library and turns off the one check of the
// undefined-behaviour set that Clang 14 cannot emit for coroutines ("Cannot
// represent a difference across sections"):
//   cmake --preset fuzz && cmake --build --preset fuzz --target http_fuzz
//   build/fuzz/fuzz/http_fuzz -max_total_time=60 -timeout=30 fuzz/corpus/http
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "launcher/failure_server/serve_failure_page.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPage = "<h1>Kelto Failure</h1>";

[[noreturn]] void Die(const char* what, std::string_view input, std::string_view output) {
  std::fprintf(stderr, "%s\ninput (%zu bytes): %.*s\noutput (%zu bytes): %.*s\n", what,
               input.size(), static_cast<int>(input.size()), input.data(), output.size(),
               static_cast<int>(output.size()), output.data());
  std::abort();
}

uint16_t StartServer() {
  static uint16_t port = [] {
    kelto::ServerLimits limits;
    // Small enough that inputs reach them; short enough that a stuck
    // connection shows up as a fuzzer timeout rather than a slow run.
    limits.header_limit = 2048;
    limits.body_limit = 4096;
    limits.header_timeout = 5s;
    limits.body_timeout = 5s;
    limits.linger_timeout = 1s;
    std::promise<uint16_t> listening;
    auto got = listening.get_future();
    std::thread([limits, &listening] {
      kelto::Error err = kelto::ServeFailurePage(
          "127.0.0.1:0", std::string(kPage),
          [&](kelto::HttpServer& s) { listening.set_value(s.LocalEndpoints().at(0).port()); },
          limits);
      std::fprintf(stderr, "the server stopped: %s\n", err.text().c_str());
      std::abort();
    }).detach();
    return got.get();
  }();
  return port;
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  // libFuzzer's timeout alarm can interrupt the call; the connection then
  // goes on being made, and its outcome is read once the socket is writable.
  int err = errno;
  if (err == EINTR) {
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return fd;
  }
  std::fprintf(stderr, "connect: %s\n", std::strerror(err));
  std::abort();
}

// Waits until the server has read everything sent on `fd` (its socket's
// receive queue, as the system shows it, is empty) or has closed.
void WaitUntilServerRead(int fd) {
  sockaddr_in self{}, peer{};
  socklen_t len = sizeof self;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
  len = sizeof peer;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  char local[32], remote[32];
  std::snprintf(local, sizeof local, ":%04X", ntohs(peer.sin_port));
  std::snprintf(remote, sizeof remote, ":%04X", ntohs(self.sin_port));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    bool pending = false;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, loc, rem, state, queues;
      if (!(fields >> slot >> loc >> rem >> state >> queues)) continue;
      if (loc.size() < 5 || rem.size() < 5 || loc.substr(loc.size() - 5) != local ||
          rem.substr(rem.size() - 5) != remote) {
        continue;
      }
      pending = queues.substr(queues.find(':') + 1) != "00000000";
      break;
    }
    if (!pending) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

struct Outcome {
  std::string out;
  bool reset = false;  // the connection was reset: answers may be lost
};

// Sends `input` and reads until the server closes. Writing and reading
// interleave, so that a server answering early never blocks on a full
// socket buffer. With `cuts` (ascending offsets into `input`), each piece is
// sent only once the server has read the one before.
Outcome Exchange(uint16_t port, std::string_view input, const std::vector<size_t>& cuts = {}) {
  int fd = Connect(port);
  Outcome result;
  std::string& out = result.out;
  size_t sent = 0;
  size_t next_cut = 0;
  bool shut = false;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  for (;;) {
    size_t piece_end = next_cut < cuts.size() ? cuts[next_cut] : input.size();
    if (sent == piece_end && next_cut < cuts.size()) {
      WaitUntilServerRead(fd);
      ++next_cut;
      continue;
    }
    if (!shut && sent == input.size()) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    if (std::chrono::steady_clock::now() > deadline) Die("no close from the server", input, out);
    if (::poll(&p, 1, 1000) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[8192];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) result.reset = true;
      if (n <= 0) break;  // closed (or reset after the answers)
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, input.data() + sent, piece_end - sent, MSG_NOSIGNAL);
      if (n < 0) {
        sent = input.size();  // the server has closed its side of reading
        next_cut = cuts.size();
        continue;
      }
      sent += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return result;
}

// The answers with their Date values blanked.
std::string MaskDates(std::string s) {
  for (size_t at = 0; (at = s.find("\r\nDate: ", at)) != std::string::npos; at += 8) {
    size_t end = s.find("\r\n", at + 8);
    if (end == std::string::npos) break;
    s.replace(at + 8, end - at - 8, "-");
  }
  return s;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The value of header `name` (with its ": ") in `head`, or npos-marked empty.
bool Header(std::string_view head, std::string_view name, std::string_view* value) {
  size_t at = head.find("\r\n" + std::string(name) + ": ");
  if (at == std::string_view::npos) return false;
  size_t start = at + 2 + name.size() + 2;
  *value = head.substr(start, head.find("\r\n", start) - start);
  return true;
}

// Checks that `out` is a sequence of the server's answers.
void CheckAnswers(std::string_view input, std::string_view out) {
  std::string_view rest = out;
  while (!rest.empty()) {
    size_t end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) Die("an answer without the end of its head", input, out);
    std::string_view head = rest.substr(0, end + 2);
    rest.remove_prefix(end + 4);

    std::string_view length_text, date, location, connection, type;
    if (!Header(head, "Content-Length", &length_text)) Die("no Content-Length", input, out);
    if (!Header(head, "Date", &date) || date.size() != 29) Die("no Date", input, out);
    size_t length = std::strtoul(std::string(length_text).c_str(), nullptr, 10);
    std::string_view body;
    if (StartsWith(head, "HTTP/1.1 502 Bad Gateway\r\n")) {
      body = kPage;
      if (!Header(head, "Content-Type", &type) || type != "text/html; charset=utf-8") {
        Die("502 without its Content-Type", input, out);
      }
    } else if (StartsWith(head, "HTTP/1.1 301 Moved Permanently\r\n")) {
      if (!Header(head, "Location", &location) || location.empty() || location[0] != '/') {
        Die("301 without a Location", input, out);
      }
    } else if (StartsWith(head, "HTTP/1.1 400 Bad Request\r\n")) {
      body = "400 Bad Request";
    } else if (StartsWith(head, "HTTP/1.1 431 Request Header Fields Too Large\r\n")) {
      body = "431 Request Header Fields Too Large";
    } else if (StartsWith(head, "HTTP/1.1 501 Not Implemented\r\n")) {
      body = "501 Not Implemented";
    } else {
      Die("an unexpected status line", input, out);
    }
    if (length != body.size()) Die("a wrong Content-Length", input, out);
    // The body follows, unless the request was HEAD and the next answer or
    // the end comes at once.
    if (!body.empty() && StartsWith(rest, body)) {
      rest.remove_prefix(body.size());
    } else if (!rest.empty() && !StartsWith(rest, "HTTP/1.1 ")) {
      Die("a body that is not the expected one", input, out);
    }
    bool closes = Header(head, "Connection", &connection) && connection == "close";
    if (closes && !rest.empty()) Die("bytes after an answer that closes", input, out);
    bool must_close = !StartsWith(head, "HTTP/1.1 502") && !StartsWith(head, "HTTP/1.1 301");
    if (must_close && !closes) Die("an error answer that keeps the connection", input, out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint64_t runs = 0;
  uint16_t port = StartServer();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<size_t> cuts;
  if (!input.empty() && static_cast<unsigned char>(input[0]) == 0xF5) {
    size_t count = input.size() > 1 ? static_cast<unsigned char>(input[1]) % 8 : 0;
    input.remove_prefix(std::min<size_t>(input.size(), 2));
    std::vector<size_t> offsets;
    for (size_t i = 0; i < count && input.size() >= 2; ++i) {
      offsets.push_back(static_cast<size_t>(static_cast<unsigned char>(input[0])) << 8 |
                        static_cast<unsigned char>(input[1]));
      input.remove_prefix(2);
    }
    for (size_t offset : offsets) {
      if (offset > 0 && offset < input.size()) cuts.push_back(offset);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  }
  Outcome whole = Exchange(port, input);
  CheckAnswers(input, whole.out);
  if (!cuts.empty()) {
    Outcome split = Exchange(port, input, cuts);
    CheckAnswers(input, split.out);
    // A stream the server refused somewhere may end, cut, in a header
    // whose fault shows only once its end has come (the parser looks for
    // the end of a header it has seen cut before it looks at it again), and
    // that end never comes: the close then gets no answer. So the answers
    // are compared for streams the server took as well-formed throughout.
    bool refused = whole.out.find("HTTP/1.1 4") != std::string::npos ||
                   whole.out.find("HTTP/1.1 501") != std::string::npos;
    if (!refused && !whole.reset && !split.reset && MaskDates(whole.out) != MaskDates(split.out)) {
      Die("a stream cut into pieces got other answers than whole", input,
          whole.out + "\n---- in pieces:\n" + split.out);
    }
  }
  if (++runs % 16 == 0) {
    // Still serving others.
    std::string probe =
        Exchange(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").out;
    if (!StartsWith(probe, "HTTP/1.1 502 Bad Gateway\r\n"))
      Die("the server stopped answering", input, probe);
  }
  return 0;
}
