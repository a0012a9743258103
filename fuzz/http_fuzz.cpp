// Arbitrary bytes as one connection's input to the failure page server's
// sessions, over real loopback TCP.
//
// The sessions run on two event loops of the server's own kind (one per
// page: the 22-byte fallback, and one larger than any socket buffer here),
// driven by this thread alone, turn by turn with the client: no thread, no
// timer and no wait but the system's, so an input runs in microseconds and
// the same way each time. Each input goes on a fresh connection whose
// sending side is then shut. Whatever the bytes, the server must answer
// with a sequence of well-formed HTTP answers, each 502 with the page, 301
// with a Location, 400, 431 or 501, and nothing after one that says
// "Connection: close", and close the connection; and go on answering
// others.
//
// Both ends' socket buffers are small, so that answers wait for the client
// to take them and the requests after them are put back, to be read again
// once it has (the back-pressure of Connection::Flush): the same stream,
// taken by a client that reads only a little at a time, or nothing until
// it has sent all, must get the same answers as one that takes them as they
// come.
//
// An input that begins with the byte 0xF6 says, in its next byte, how it is
// served: bit 0 the large page, bits 1-2 how the client reads (all it can,
// 4 KiB a turn, 256 bytes a turn, nothing until it has sent all). Then,
// as does any input, one that begins with the byte 0xF5 also says where its
// stream is cut: the next byte N (modulo 8) is the number of cuts, then N
// big-endian 16-bit offsets into the stream, then the stream. The stream is
// sent whole on one connection and in pieces on another, each piece only
// once the server has read the one before (or waits for the client to read
// its answers); both must get the same answers.
//
// Build and run (from the repository root) with the fuzz preset, which links
// the whole launcher library:
//   cmake --preset fuzz && cmake --build --preset fuzz --target http_fuzz
//   build/fuzz/fuzz/http_fuzz -max_total_time=60 -timeout=10 fuzz/corpus/http
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/failure_server/event_loop.h"
#include "launcher/failure_server/http_session.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSmallPage = "<h1>Kelto Failure</h1>";
const std::string kLargePage = "<!doctype html>" + std::string(17 * 1024, 'p');

// The socket buffers asked for at both ends (the system doubles them and
// keeps a few KiB at least): a few answers fill them.
constexpr int kSocketBuffer = 4096;

// Prints the input and (its first 4 KiB) the output, and aborts.
[[noreturn]] void Die(const char* what, std::string_view input, std::string_view output) {
  std::fprintf(stderr, "%s\ninput (%zu bytes): %.*s\noutput (%zu bytes): %.*s\n", what,
               input.size(), static_cast<int>(input.size()), input.data(), output.size(),
               static_cast<int>(std::min<size_t>(output.size(), 4096)), output.data());
  std::abort();
}

[[noreturn]] void DieOf(const char* call) {
  std::fprintf(stderr, "%s: %s\n", call, std::strerror(errno));
  std::abort();
}

// One page's loop and what its sessions read.
struct PageLoop {
  PageLoop(std::string_view page_in, const kelto::ServerLimits& limits)
      : page(page_in),
        router([this](kelto::ResponseWriter& w, const kelto::HttpRequest&) {
          w.WriteHeader(502);
          w.Write(page);
        }),
        context(router, limits) {
    context.connection_closed = [this] { ++closed; };
  }

  std::string_view page;
  kelto::Router router;
  kelto::SessionContext context;
  kelto::EventLoop loop;
  int closed = 0;  // connections ended
};

struct Harness {
  Harness() {
    kelto::ServerLimits limits;
    // Small enough that inputs reach them.
    limits.header_limit = 2048;
    limits.body_limit = 4096;
    pages[0] = std::make_unique<PageLoop>(kSmallPage, limits);
    pages[1] = std::make_unique<PageLoop>(kLargePage, limits);
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) DieOf("bind");
    if (::listen(listener, 16) != 0) DieOf("listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    address = addr;
  }

  std::unique_ptr<PageLoop> pages[2];
  int listener = -1;
  sockaddr_in address{};
};

Harness& TheHarness() {
  static Harness* harness = new Harness();
  return *harness;
}

// How the client takes the answers.
enum class Pace { kAll, kSome, kFew, kAfterSending };

struct Outcome {
  std::string out;
  bool reset = false;  // the connection was reset: answers may be lost
};

// Sends `input` on a fresh connection served on `page`'s loop and reads
// until the server closes. Sending, serving and reading take turns, so that
// a server answering early never blocks a client that sends on. With
// `cuts` (ascending offsets into `input`), each piece is sent only once the
// server has read the one before, or waits to write.
Outcome Exchange(PageLoop& page, std::string_view input, Pace pace,
                 const std::vector<size_t>& cuts = {}) {
  Harness& harness = TheHarness();
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  if (::connect(client, reinterpret_cast<const sockaddr*>(&harness.address),
                sizeof harness.address) != 0) {
    // libFuzzer's timeout alarm can interrupt the call; the connection then
    // goes on being made, and its outcome is read once the socket is
    // writable.
    int err = errno;
    if (err != EINTR) DieOf("connect");
    pollfd p{client, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    socklen_t len = sizeof err;
    if (::getsockopt(client, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      errno = err;
      DieOf("connect");
    }
  }
  int server = ::accept4(harness.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (server < 0) DieOf("accept4");
  ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  kelto::EventLoop& events = page.loop;
  const int closed_before = page.closed;
  kelto::ServeHttpConnection(page.loop, kelto::fsops::UniqueFd(server), page.context);

  Outcome result;
  size_t sent = 0;
  size_t next_cut = 0;
  bool shut = false;
  bool ended = false;  // the client has seen the end of the stream, or a reset
  int idle_turns = 0;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ended || page.closed == closed_before) {
    bool moved = false;
    const size_t piece_end = next_cut < cuts.size() ? cuts[next_cut] : input.size();
    if (sent < piece_end) {
      ssize_t n =
          ::send(client, input.data() + sent, piece_end - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        moved = true;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        // The server has stopped reading for good.
        sent = input.size();
        next_cut = cuts.size();
      }
    }
    if (!shut && sent == input.size()) {
      ::shutdown(client, SHUT_WR);
      shut = true;
      moved = true;
    }
    if (page.closed == closed_before) {
      events.RunOnce(false);
      moved = moved || events.ready() > 0;
    }
    // The piece has been read when nothing of it waits in the server's
    // socket, or the server reads no further until its answers are taken.
    int unread = 0;
    if (sent == piece_end && next_cut < cuts.size() &&
        (page.closed != closed_before || (::ioctl(server, FIONREAD, &unread) == 0 && unread == 0) ||
         idle_turns > 0)) {
      ++next_cut;
      moved = true;
    }
    size_t most = pace == Pace::kSome ? 4096 : pace == Pace::kFew ? 256 : 65536;
    // Until it has sent all, unless the server will read no more until it
    // does.
    if (pace == Pace::kAfterSending && !shut && idle_turns == 0) most = 0;
    while (most > 0 && !ended) {
      char buf[65536];
      ssize_t n = ::recv(client, buf, std::min(most, sizeof buf), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0) result.reset = true;
      if (n <= 0) {
        ended = true;  // closed (or reset after the answers)
        break;
      }
      result.out.append(buf, static_cast<size_t>(n));
      most -= std::min(most, static_cast<size_t>(n));
      moved = true;
      if (pace != Pace::kAll && pace != Pace::kAfterSending) break;
    }
    if (moved) {
      idle_turns = 0;
      continue;
    }
    // Nothing moved this turn: what the system has not passed on yet.
    ++idle_turns;
    if (std::chrono::steady_clock::now() > deadline)
      Die("no close from the server", input, result.out);
    pollfd p{client, POLLIN, 0};
    (void)::poll(&p, 1, idle_turns > 2 ? 1 : 0);
  }
  ::close(client);
  if (page.closed != closed_before + 1)
    Die("the connection ended more than once", input, result.out);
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

// The value of header `name` (with its ": ") in `head`.
bool Header(std::string_view head, std::string_view name, std::string_view* value) {
  size_t at = head.find("\r\n" + std::string(name) + ": ");
  if (at == std::string_view::npos) return false;
  size_t start = at + 2 + name.size() + 2;
  *value = head.substr(start, head.find("\r\n", start) - start);
  return true;
}

// Checks that `out` is a sequence of the server's answers, with `page` for
// the 502s.
void CheckAnswers(std::string_view input, std::string_view out, std::string_view page) {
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
      body = page;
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

// A stream the server refused somewhere may end, cut, in a header whose
// fault shows only once its end has come (the parser looks for the end of
// a header it has seen cut before it looks at it again), and that end never
// comes: the close then gets no answer. And a reset may take answers with
// it. So two runs' answers are compared only for streams the server took as
// well-formed throughout, and neither was reset.
void CheckSame(std::string_view input, const Outcome& first, const Outcome& second,
               const char* what) {
  bool refused = first.out.find("HTTP/1.1 4") != std::string::npos ||
                 first.out.find("HTTP/1.1 501") != std::string::npos;
  if (!refused && !first.reset && !second.reset && MaskDates(first.out) != MaskDates(second.out)) {
    Die(what, input, first.out + "\n---- the other way:\n" + second.out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint64_t runs = 0;
  Harness& harness = TheHarness();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  int page_index = 0;
  Pace pace = Pace::kAll;
  if (input.size() >= 2 && static_cast<unsigned char>(input[0]) == 0xF6) {
    const auto mode = static_cast<unsigned char>(input[1]);
    page_index = mode & 1;
    pace = static_cast<Pace>((mode >> 1) & 3);
    input.remove_prefix(2);
  }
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
  PageLoop& page = *harness.pages[page_index];
  Outcome whole = Exchange(page, input, Pace::kAll);
  CheckAnswers(input, whole.out, page.page);
  if (pace != Pace::kAll || !cuts.empty()) {
    Outcome other = Exchange(page, input, pace, cuts);
    CheckAnswers(input, other.out, page.page);
    CheckSame(input, whole, other, "a stream taken another way got other answers");
  }
  if (++runs % 16 == 0) {
    // Still serving others.
    std::string probe =
        Exchange(page, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", Pace::kAll).out;
    if (!StartsWith(probe, "HTTP/1.1 502 Bad Gateway\r\n"))
      Die("the server stopped answering", input, probe);
  }
  return 0;
}
