// Arbitrary bytes as one connection's input to the real failure page server.
//
// The server runs once, in this process, on a loopback port; each input is
// sent on a fresh connection whose sending side is then shut. Whatever the
// bytes, the server must answer with a sequence of well-formed HTTP
// answers, each 502 with the page, 301 with a Location, 400 or 431, and
// nothing after one that says "Connection: close", or close the connection;
// and it must go on answering others.
//
// Build and run (from the repository root). Clang 14 cannot emit the
// function sanitizer's check for coroutines ("Cannot represent a difference
// across sections"), so that one check of the undefined-behaviour set is off:
//   clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize=function \
//     -I. -DBOOST_ASIO_NO_DEPRECATED -DBOOST_BEAST_USE_STD_STRING_VIEW fuzz/http_fuzz.cpp \
//     launcher/failure_server/{serve_failure_page,http_server,http_session,router,clean_path,\
//   mime_sniff,listen_address,cpu_count,canned_response,http_date}.cpp fsops/error.cpp \
//     -lpthread -o /tmp/http_fuzz
//   /tmp/http_fuzz -max_total_time=60 -timeout=30 fuzz/corpus/http
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <thread>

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

// Sends `input` and reads until the server closes. Writing and reading
// interleave, so that a server answering early never blocks on a full
// socket buffer.
std::string Exchange(uint16_t port, std::string_view input) {
  int fd = Connect(port);
  std::string out;
  size_t sent = 0;
  bool shut = false;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  for (;;) {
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
      if (n <= 0) break;  // closed (or reset after the answers)
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        sent = input.size();  // the server has closed its side of reading
        continue;
      }
      sent += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return out;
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
  std::string out = Exchange(port, input);
  CheckAnswers(input, out);
  if (++runs % 16 == 0) {
    // Still serving others.
    std::string probe = Exchange(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (!StartsWith(probe, "HTTP/1.1 502 Bad Gateway\r\n"))
      Die("the server stopped answering", input, probe);
  }
  return 0;
}
