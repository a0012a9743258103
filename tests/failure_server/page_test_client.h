// A client of the failure page server for the server's tests: a blocking
// loopback socket that reads whole answers with a real HTTP parser, and the
// server itself run on a thread for a test's life.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/failure_server/failure_server.h"
#include "tests/support/tcp_peer.h"

namespace kelto::page_test {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

// One answer as parsed from the bytes on the wire.
struct Reply {
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A blocking client socket. Its timeouts are a safety net against a hung
// server, generous beyond any slow-down of a busy machine.
class Client {
 public:
  explicit Client(const sockaddr* addr, socklen_t len) {
    fd_ = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, addr, len) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // Sends and does not wait; false when the server has closed.
  bool SendAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent_ += static_cast<uint64_t>(n);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Ends the sending side: the server sees the end of the stream.
  void ShutdownSending() { ::shutdown(fd_, SHUT_WR); }

  // Waits until the server has read every byte sent so far, or has closed
  // the connection, so that what is sent next comes in a later read of the
  // server's.
  void WaitUntilServerRead() {
    const std::string error = tcp_peer::WaitUntilRead(fd_, sent_);
    if (!error.empty()) ADD_FAILURE() << "waiting for the server to read: " << error;
  }

  // Whether the server still holds this connection, as the system tells of
  // the server's end: false once the server has closed it, whether or not
  // the close has reached this end yet. A failure when the system cannot be
  // asked, which would otherwise read as closed.
  bool HeldByServer() const {
    const tcp_peer::Peer peer = tcp_peer::Query(fd_);
    if (!peer.error.empty()) ADD_FAILURE() << "asking after the server's end: " << peer.error;
    return peer.open;
  }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the server may close early; the answer tells
      sent_ += static_cast<uint64_t>(n);
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads one answer (for a HEAD request when `head`); nullopt when the
  // connection ends or times out first.
  std::optional<Reply> Read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.eager(true);
    parser.body_limit(64 * 1024 * 1024);
    for (;;) {
      if (!pending_.empty()) {
        boost::system::error_code ec;
        size_t used = parser.put(boost::asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (parser.is_done()) break;
        if (ec && ec != http::error::need_more) {
          ADD_FAILURE() << "bad answer: " << ec.message();
          return std::nullopt;
        }
        if (used > 0 && !pending_.empty()) continue;
      }
      if (!Fill()) return std::nullopt;
    }
    auto& res = parser.get();
    Reply reply;
    reply.status = static_cast<int>(res.result_int());
    reply.reason = std::string(res.reason());
    for (const auto& field : res) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.headers[name] = std::string(field.value());
    }
    reply.body = res.body();
    return reply;
  }

  // Whether the server closes the connection (end of stream, or reset)
  // before anything more arrives; false on more bytes or a timeout.
  bool ClosedByServer() {
    if (!pending_.empty()) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 0) return true;
    return n < 0 && errno == ECONNRESET;
  }

  // Everything until the server closes.
  std::string ReadToClose() {
    while (Fill()) {
    }
    return std::move(pending_);
  }

  // Whether bytes arrive within `wait`.
  bool AnythingWithin(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

 private:
  bool Fill() {
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  uint64_t sent_ = 0;  // bytes sent in all
  std::string pending_;
};

// Runs ServeFailurePage on a thread for the test's life.
class FailurePageServer {
 public:
  explicit FailurePageServer(std::string page, ServerLimits limits = {},
                             std::string address = "127.0.0.1:0") {
    std::promise<std::vector<boost::asio::ip::tcp::endpoint>> listening;
    auto endpoints = listening.get_future();
    thread_ = std::thread([this, page = std::move(page), limits, address, &listening]() mutable {
      bool told = false;
      result_ = ServeFailurePage(
          address, std::move(page),
          [&](HttpServer& server) {
            server_ = &server;
            told = true;
            listening.set_value(server.LocalEndpoints());
          },
          limits);
      if (!told) listening.set_value({});
    });
    if (endpoints.wait_for(30s) == std::future_status::ready) endpoints_ = endpoints.get();
  }
  ~FailurePageServer() {
    if (server_) server_->Stop();
    thread_.join();
  }

  const std::vector<boost::asio::ip::tcp::endpoint>& endpoints() const { return endpoints_; }
  uint16_t port() const { return endpoints_.empty() ? 0 : endpoints_[0].port(); }
  const Error& result() const { return result_; }

  std::unique_ptr<Client> Connect(const char* host = "127.0.0.1") const {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (std::string_view(host).find(':') != std::string_view::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port());
      inet_pton(AF_INET6, host, &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port());
      inet_pton(AF_INET, host, &a->sin_addr);
      len = sizeof *a;
    }
    auto client = std::make_unique<Client>(reinterpret_cast<sockaddr*>(&ss), len);
    EXPECT_TRUE(client->connected()) << host << ":" << port();
    return client;
  }

 private:
  std::thread thread_;
  HttpServer* server_ = nullptr;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints_;
  Error result_;
};

// While it lives, this thread runs on `cpus` only; a server made meanwhile
// (whose threads inherit that) takes its loops' CPUs from there.
class OnCpus {
 public:
  explicit OnCpus(const std::vector<int>& cpus) {
    ok_ = ::sched_getaffinity(0, sizeof saved_, &saved_) == 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    ok_ = ok_ && ::sched_setaffinity(0, sizeof set, &set) == 0;
  }
  ~OnCpus() { ::sched_setaffinity(0, sizeof saved_, &saved_); }
  OnCpus(const OnCpus&) = delete;
  OnCpus& operator=(const OnCpus&) = delete;
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_{};
  bool ok_ = false;
};

// While it lives, this thread runs on one CPU only, so that a server made
// meanwhile runs one loop: its connections are then served in the order
// they come, each one's bookkeeping done before the next is taken, and no
// thread of the server's starts to work later (opening a file for a moment,
// as the C library does when a thread first allocates).
class OneCpu : public OnCpus {
 public:
  OneCpu() : OnCpus({::sched_getcpu()}) {}
};

// A FailurePageServer that runs one loop (OneCpu); null when this thread's
// CPUs could not be set.
inline std::unique_ptr<FailurePageServer> OneLoopServer(std::string page, ServerLimits limits) {
  OneCpu one_loop;
  if (!one_loop.ok()) return nullptr;
  return std::make_unique<FailurePageServer>(std::move(page), limits);
}

// Two connections in the middle of a request, which are never closed to
// make room, both taken by the server when this returns.
inline std::pair<std::unique_ptr<Client>, std::unique_ptr<Client>> TwoBusyConnections(
    const FailurePageServer& server) {
  auto a = server.Connect();
  auto b = server.Connect();
  a->Send("GET / HTTP/1.1\r\n");
  b->Send("GET / HTTP/1.1\r\n");
  a->WaitUntilServerRead();
  b->WaitUntilServerRead();
  return {std::move(a), std::move(b)};
}

}  // namespace kelto::page_test
