// The failure page server over real loopback sockets: what clients see.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/failure_server/failure_server.h"
#include "tests/failure_server/page_test_client.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using page_test::Client;
using page_test::FailurePageServer;
using page_test::OneLoopServer;
using page_test::Reply;
using page_test::TwoBusyConnections;

const char kPage[] =
    "<!doctype html>\n<html><head><title>Down</title></head>"
    "<body><p>Temporarily unavailable.</p></body></html>\n";

constexpr char kGetRoot[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// The headers of an answer without the one that varies.
std::map<std::string, std::string> StableHeaders(const Reply& r) {
  auto h = r.headers;
  h.erase("date");
  h.erase("connection");
  return h;
}

TEST(FailurePageServer, GetServesThePageByteForByte) {
  FailurePageServer server(kPage);
  ASSERT_NE(server.port(), 0) << server.result().text();
  auto client = server.Connect();
  client->Send(kGetRoot);
  auto reply = client->Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 502);
  EXPECT_EQ(reply->reason, "Bad Gateway");
  EXPECT_EQ(reply->body, kPage);
  EXPECT_EQ(reply->header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(reply->header("content-length"), std::to_string(sizeof kPage - 1));
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::string date = reply->header("date");
  ASSERT_EQ(date.size(), 29u) << date;
  EXPECT_EQ(date.substr(25), " GMT");
  EXPECT_FALSE(reply->has("connection"));
  EXPECT_EQ(FailureWebpage, kPage);
  EXPECT_EQ(FailureListen, "127.0.0.1:0");
}

TEST(FailurePageServer, EveryMethodAndPathGetsTheSameAnswer) {
  FailurePageServer server(kPage);
  ASSERT_NE(server.port(), 0) << server.result().text();
  auto client = server.Connect();
  client->Send(kGetRoot);
  auto root = client->Read();
  ASSERT_TRUE(root);

  const std::string body(5000, 'x');
  const std::string requests[] = {
      "POST /deep/path/to/some/resource.php?id=7 HTTP/1.1\r\nHost: x\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body,
      "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: t\r\n\r\n",
      "PUT /a/b/c HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
      "DELETE /x HTTP/1.1\r\nHost: x\r\n\r\n",
      "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /index.html?q=%20&x HTTP/1.1\r\nHost: x\r\nCookie: a=b\r\n\r\n",
      "GET http://example.com/anything HTTP/1.1\r\nHost: example.com\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (const std::string& request : requests) {
    client->Send(request);
    auto reply = client->Read();
    ASSERT_TRUE(reply) << request;
    EXPECT_EQ(reply->status, 502) << request;
    EXPECT_EQ(reply->body, kPage) << request;
    EXPECT_EQ(StableHeaders(*reply), StableHeaders(*root)) << request;
  }
}

TEST(FailurePageServer, HeadHasTheHeadersWithoutTheBody) {
  FailurePageServer server(kPage);
  ASSERT_NE(server.port(), 0) << server.result().text();
  auto get = server.Connect();
  get->Send(kGetRoot);
  auto full = get->Read();
  ASSERT_TRUE(full);

  auto client = server.Connect();
  client->Send("HEAD /some/where HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string raw = client->ReadToClose();
  size_t end = raw.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << raw;
  EXPECT_EQ(raw.size(), end + 4) << "a body followed the head: " << raw;
  EXPECT_EQ(raw.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << raw;
  EXPECT_NE(raw.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nContent-Length: " + full->header("content-length") + "\r\n"),
            std::string::npos)
      << raw;
  EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos) << raw;
}

TEST(FailurePageServer, UncleanPathsAreRedirectedWithTheQueryKept) {
  FailurePageServer server(kPage);
  ASSERT_NE(server.port(), 0) << server.result().text();
  struct Case {
    const char* target;
    const char* location;
  };
  const Case cases[] = {
      {"/a//b?x=1&y=2", "/a/b?x=1&y=2"},
      {"/a/./b/../c/", "/a/c/"},
      {"/..", "/"},
      {"//", "/"},
      {"/x/.?q", "/x?q"},
      {"http://example.com//p/../q?z", "/q?z"},
      // Bytes a browser reads as a path separator, or that a URI may not
      // hold, are percent-encoded.
      {"/./\\evil.com", "/%5Cevil.com"},
      {"/a/../\\\\evil.com/x", "/%5C%5Cevil.com/x"},
      {"/x//\"<>^`{|}", "/x/%22%3C%3E%5E%60%7B%7C%7D"},
      {"/x/.?a\\b\"", "/x?a%5Cb%22"},
  };
  auto client = server.Connect();
  for (const Case& c : cases) {
    client->Send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto reply = client->Read();
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, 301) << c.target;
    EXPECT_EQ(reply->reason, "Moved Permanently");
    EXPECT_EQ(reply->header("location"), c.location) << c.target;
    EXPECT_TRUE(reply->has("date"));
    // The clean path then gets the failure page, on the same connection.
    client->Send(std::string("GET ") + reply->header("location") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto followed = client->Read();
    ASSERT_TRUE(followed) << c.location;
    EXPECT_EQ(followed->status, 502);
    EXPECT_EQ(followed->body, kPage);
  }
}

TEST(FailurePageServer, Http10ClosesUnlessAskedToKeepAlive) {
  FailurePageServer server(kPage);
  ASSERT_NE(server.port(), 0) << server.result().text();

  auto plain = server.Connect();
  plain->Send("GET / HTTP/1.0\r\n\r\n");
  auto reply = plain->Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 502);
  EXPECT_EQ(reply->body, kPage);
  EXPECT_EQ(reply->header("connection"), "close");
  EXPECT_TRUE(plain->ClosedByServer());

  auto kept = server.Connect();
  for (int i = 0; i < 3; ++i) {
    kept->Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto again = kept->Read();
    ASSERT_TRUE(again) << "request " << i;
    EXPECT_EQ(again->status, 502);
    EXPECT_EQ(again->body, kPage);
    EXPECT_EQ(again->header("connection"), "keep-alive");
  }
}

TEST(FailurePageServer, Http11KeepsAliveUntilClose) {
  FailurePageServer server(kPage);
  ASSERT_NE(server.port(), 0) << server.result().text();
  auto client = server.Connect();
  for (int i = 0; i < 3; ++i) {
    client->Send(kGetRoot);
    auto reply = client->Read();
    ASSERT_TRUE(reply) << "request " << i;
    EXPECT_EQ(reply->status, 502);
    EXPECT_FALSE(reply->has("connection"));
  }
  client->Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto last = client->Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header("connection"), "close");
  EXPECT_TRUE(client->ClosedByServer());
}

TEST(FailurePageServer, TheLastAnswerCarriesTheEndOfTheStream) {
  FailurePageServer server(kPage);
  ASSERT_NE(server.port(), 0) << server.result().text();
  struct Case {
    const char* name;
    const char* request;
    int status;
  } cases[] = {
      {"asked to close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 502},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", 502},
      {"bad request, then the linger", "GET / HTTP/1.1 extra\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    auto client = server.Connect();
    client->Send(c.request);
    auto reply = client->Read();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    ASSERT_TRUE(client->ClosedByServer()) << c.name;
    tcp_peer::SegmentsIn in = tcp_peer::SegmentsTakenIn(client->fd());
    if (!in.counted) {
      GTEST_SKIP() << "the system counts no segments taken in (TCP_INFO without tcpi_segs_in)";
    }
    // Without data: the SYN-ACK and the acknowledgement of the request. The
    // end of the stream came in the answer's last segment, not in one of
    // its own.
    EXPECT_EQ(in.all - in.with_data, 2u)
        << c.name << ": " << in.all << " segments in, " << in.with_data << " with data";
  }
}

TEST(FailurePageServer, PipelinedRequestsAreAnsweredInOrder) {
  FailurePageServer server(kPage);
  ASSERT_NE(server.port(), 0) << server.result().text();
  auto client = server.Connect();
  client->Send(
      "GET /first HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /a//second HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /third HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /fourth HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"
      "GET /fifth HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = client->Read();
  auto second = client->Read();
  auto third = client->Read(/*head=*/true);
  auto fourth = client->Read();
  auto fifth = client->Read();
  ASSERT_TRUE(first && second && third && fourth && fifth);
  EXPECT_EQ(first->status, 502);
  EXPECT_EQ(first->body, kPage);
  EXPECT_EQ(second->status, 301);
  EXPECT_EQ(second->header("location"), "/a/second");
  EXPECT_EQ(third->status, 502);
  EXPECT_EQ(third->body, "");
  EXPECT_EQ(fourth->status, 502);
  EXPECT_EQ(fourth->body, kPage);
  EXPECT_EQ(fifth->status, 502);
  EXPECT_EQ(fifth->body, kPage);
  // Still open for more.
  client->Send(kGetRoot);
  auto more = client->Read();
  ASSERT_TRUE(more);
  EXPECT_EQ(more->status, 502);
}

// A client that sends a long pipeline before it reads a byte: the server
// writes what the socket takes and reads on only as it takes more, and the
// client still gets every answer, whole and in order, small page or large.
TEST(FailurePageServer, PipelinedAnswersComeWholeAndInOrderToALateReader) {
  for (size_t page_size : {sizeof kPage - 1, size_t{100 * 1024}}) {
    std::string page = kPage;
    page.resize(page_size, 'x');
    FailurePageServer server(page);
    ASSERT_NE(server.port(), 0) << server.result().text();
    const std::string kinds[] = {
        "GET /get HTTP/1.1\r\nHost: x\r\n\r\n",
        "HEAD /head HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /a/../redirect HTTP/1.1\r\nHost: x\r\n\r\n",
        "POST /post HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody",
    };
    constexpr size_t kRequests = 200;
    std::string pipeline;
    for (size_t i = 0; i < kRequests; ++i) pipeline += kinds[i % 4];
    pipeline += "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    auto client = server.Connect();
    std::thread writer([&] { client->SendAll(pipeline); });
    for (size_t i = 0; i < kRequests; ++i) {
      auto reply = client->Read(/*head=*/i % 4 == 1);
      ASSERT_TRUE(reply) << "answer " << i << " of a " << page_size << "-byte page";
      if (i % 4 == 2) {
        EXPECT_EQ(reply->status, 301) << i;
        EXPECT_EQ(reply->header("location"), "/redirect") << i;
      } else {
        EXPECT_EQ(reply->status, 502) << i;
        EXPECT_EQ(reply->body, i % 4 == 1 ? "" : page) << i;
      }
    }
    auto last = client->Read();
    writer.join();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body, page);
    EXPECT_EQ(last->header("connection"), "close");
    EXPECT_EQ(client->ReadToClose(), "");
  }
}

// A request refused at its first bytes (it uses none of the input) after one
// whose answer has to wait for the client: its 400 still comes, after the
// whole page, before the close.
TEST(FailurePageServer, ARefusedRequestAfterAnAnswerThatWaitsIsStillAnswered) {
  std::string page = kPage;
  page.resize(4 * 1024 * 1024, 'x');
  FailurePageServer server(page);
  ASSERT_NE(server.port(), 0) << server.result().text();
  for (const char* refused : {"HEADER-ONLY\r\n\r\n", "\x16\x03\x01\x02\x00\x01\x00"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(refused)));
    auto client = server.Connect();
    client->Send(std::string(kGetRoot) + refused);
    client->ShutdownSending();
    auto first = client->Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 502);
    EXPECT_EQ(first->body.size(), page.size());
    auto second = client->Read();
    ASSERT_TRUE(second) << "the refused request got no answer";
    EXPECT_EQ(second->status, 400);
    EXPECT_EQ(second->header("connection"), "close");
  }
}

TEST(FailurePageServer, MalformedRequestsGet400AndClose) {
  FailurePageServer server(kPage);
  ASSERT_NE(server.port(), 0) << server.result().text();
  const char* requests[] = {
      "GET / HTTP/1.1 extra\r\n\r\n", "GET  / HTTP/1.1\r\n\r\n", "GET / HTTP/2.0\r\n\r\n",
      "GET / HTTX/1.1\r\n\r\n", "G(T / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "GET * HTTP/1.1\r\n\r\n",
      "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
      // Unservable target and a body not sent yet.
      "POST index.html HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n",
      // Unservable target and a body over the limit.
      "POST index.html HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n",
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",  // a TLS hello
  };
  for (const char* request : requests) {
    auto client = server.Connect();
    client->Send(request);
    // A TLS hello has no line end; the client then stops sending.
    auto reply = client->Read();
    ASSERT_TRUE(reply) << testing::PrintToString(std::string(request));
    EXPECT_EQ(reply->status, 400) << request;
    EXPECT_EQ(reply->reason, "Bad Request");
    EXPECT_EQ(reply->header("connection"), "close") << request;
    EXPECT_TRUE(client->ClosedByServer()) << request;
  }
}

TEST(FailurePageServer, OverLargeHeaderGets431AndClose) {
  ServerLimits limits;
  limits.header_limit = 4096;
  FailurePageServer server(kPage, limits);
  ASSERT_NE(server.port(), 0) << server.result().text();
  for (std::string request :
       {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n",
        "GET /" + std::string(8000, 'p') + " HTTP/1.1\r\n\r\n",
        // Never ends: no line end comes at all.
        "GET / HTTP/1.1\r\nX-Endless: " + std::string(200000, 'b')}) {
    auto client = server.Connect();
    client->Send(request);
    auto reply = client->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 431);
    EXPECT_EQ(reply->reason, "Request Header Fields Too Large");
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(client->ClosedByServer());
  }
  // A header just within the limit is served.
  auto client = server.Connect();
  client->Send("GET / HTTP/1.1\r\nHost: x\r\nX-Ok: " + std::string(3000, 'c') + "\r\n\r\n");
  auto reply = client->Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 502);
}

TEST(FailurePageServer, BodyOverTheLimitIsAnsweredThenClosed) {
  ServerLimits limits;
  limits.body_limit = 1000;
  FailurePageServer server(kPage, limits);
  ASSERT_NE(server.port(), 0) << server.result().text();
  const std::string big(20000, 'z');
  std::string chunked;
  for (int i = 0; i < 10; ++i) chunked += "7d0\r\n" + std::string(2000, 'y') + "\r\n";
  chunked += "0\r\n\r\n";
  const std::string requests[] = {
      // Declared over the limit: answered at once.
      "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" +
          big,
      // Found over the limit while reading.
      "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
  };
  for (const std::string& request : requests) {
    auto client = server.Connect();
    client->Send(request);
    auto reply = client->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 502);
    EXPECT_EQ(reply->body, kPage);
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(client->ClosedByServer());
  }
  // At the limit the connection stays.
  auto client = server.Connect();
  client->Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
               std::string(1000, 'k'));
  auto reply = client->Read();
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->has("connection"));
  client->Send(kGetRoot);
  EXPECT_TRUE(client->Read());
}

TEST(FailurePageServer, ExpectContinueIsAnsweredWithoutTheBody) {
  FailurePageServer server(kPage);
  ASSERT_NE(server.port(), 0) << server.result().text();
  auto client = server.Connect();
  client->Send(
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n");
  auto reply = client->Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 502);
  EXPECT_EQ(reply->body, kPage);
  EXPECT_EQ(reply->header("connection"), "close");
}

TEST(FailurePageServer, EmptyPageHasNoContentType) {
  FailurePageServer server("");
  ASSERT_NE(server.port(), 0) << server.result().text();
  auto client = server.Connect();
  client->Send(kGetRoot);
  auto reply = client->Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 502);
  EXPECT_EQ(reply->body, "");
  EXPECT_FALSE(reply->has("content-type"));
  EXPECT_EQ(reply->header("content-length"), "0");
}

TEST(FailurePageServer, ContentTypeIsSniffedFromThePage) {
  FailurePageServer server(std::string("\x89PNG\r\n\x1A\n\x00\x00\x00\x0D", 12));
  ASSERT_NE(server.port(), 0) << server.result().text();
  auto client = server.Connect();
  client->Send(kGetRoot);
  auto reply = client->Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header("content-type"), "image/png");
  EXPECT_EQ(reply->body.size(), 12u);
}

TEST(FailurePageServer, SlowHeadersAndIdleConnectionsAreClosed) {
  ServerLimits limits;
  limits.header_timeout = 1s;
  limits.idle_timeout = 1s;
  FailurePageServer server(kPage, limits);
  ASSERT_NE(server.port(), 0) << server.result().text();

  auto silent = server.Connect();  // sends nothing at all
  auto slow = server.Connect();
  slow->Send("GET / HTTP/1.1\r\nHost: x\r\n");  // never ends its header
  auto idle = server.Connect();
  idle->Send(kGetRoot);
  ASSERT_TRUE(idle->Read());

  EXPECT_TRUE(silent->ClosedByServer());
  EXPECT_TRUE(slow->ClosedByServer());
  EXPECT_TRUE(idle->ClosedByServer());
  // Others are still served meanwhile.
  auto fresh = server.Connect();
  fresh->Send(kGetRoot);
  EXPECT_TRUE(fresh->Read());
}

// With both places busy a third client waits, and is let in as soon as one
// of them closes, or is answered and waits for its next request (it is
// closed for the third then); the other one's request is kept whole.
TEST(FailurePageServer, AtTheConnectionLimitAcceptingWaitsWhileNoneIsIdle) {
  for (bool turns_idle : {false, true}) {
    SCOPED_TRACE(turns_idle ? "one turns idle" : "one closes");
    ServerLimits limits;
    limits.max_connections = 2;
    // Only the server can free a place in time.
    limits.idle_timeout = 1h;
    limits.header_timeout = 1h;
    FailurePageServer server(kPage, limits);
    ASSERT_NE(server.port(), 0) << server.result().text();
    // Both places are taken, before the third comes.
    auto [a, b] = TwoBusyConnections(server);

    // The third connects (the system queues it) but is not taken yet.
    auto c = server.Connect();
    c->Send(kGetRoot);
    EXPECT_FALSE(c->AnythingWithin(300ms));
    if (turns_idle) {
      b->Send("Host: x\r\n\r\n");
      auto answered = b->Read();
      ASSERT_TRUE(answered);
      EXPECT_EQ(answered->status, 502);
    } else {
      b.reset();
    }
    auto reply = c->Read();
    ASSERT_TRUE(reply) << "the waiting client was not let in";
    EXPECT_EQ(reply->status, 502);
    if (turns_idle) {
      EXPECT_TRUE(b->ClosedByServer());
    }
    a->Send("Host: x\r\n\r\n");
    auto finished = a->Read();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->status, 502);
  }
}

TEST(FailurePageServer, AtTheConnectionLimitTheLongestIdleKeepAliveConnectionMakesRoom) {
  ServerLimits limits;
  limits.max_connections = 4;
  // Only the connection limit may close a connection here, however long
  // the test takes.
  limits.idle_timeout = 1h;
  limits.body_timeout = 1h;
  // One loop: on several, a loop slow to list a connection as idle (its
  // client has the answer already) would leave a later one the longest
  // idle as far as the server can know.
  auto made = OneLoopServer(kPage, limits);
  ASSERT_TRUE(made);
  FailurePageServer& server = *made;
  ASSERT_NE(server.port(), 0) << server.result().text();
  // Three keep-alive connections answered once, in this order, wait for
  // their next request; the fourth place holds a request under way.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(server.Connect());
    idle.back()->Send(kGetRoot);
    ASSERT_TRUE(idle.back()->Read()) << "connection " << i;
  }
  auto busy = server.Connect();
  busy->Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
  busy->WaitUntilServerRead();

  // Each new client is let in, and each time the one idle longest goes:
  // the new ones, idle too once answered, have waited less.
  std::vector<std::unique_ptr<Client>> fresh;
  for (int i = 0; i < 3; ++i) {
    fresh.push_back(server.Connect());
    fresh.back()->Send(kGetRoot);
    auto reply = fresh.back()->Read();
    ASSERT_TRUE(reply) << "new client " << i << " was locked out";
    EXPECT_EQ(reply->status, 502);
    EXPECT_TRUE(idle[i]->ClosedByServer()) << "idle connection " << i;
  }
  // The request under way was never cut.
  busy->Send("cd");
  auto reply = busy->Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 502);
}

// Bytes between requests that are only line ends leave a keep-alive
// connection where it was among the idle: at the connection limit, the one
// idle longest still goes first.
TEST(FailurePageServer, LineEndsBetweenRequestsKeepTheConnectionsIdleOrder) {
  for (const char* between : {"\r\n", "\r\n\r\n\r\n", "\r"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(between)));
    ServerLimits limits;
    limits.max_connections = 3;
    limits.idle_timeout = 1h;
    auto made = OneLoopServer(kPage, limits);
    ASSERT_TRUE(made);
    FailurePageServer& server = *made;
    ASSERT_NE(server.port(), 0) << server.result().text();
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 3; ++i) {
      idle.push_back(server.Connect());
      idle.back()->Send(kGetRoot);
      ASSERT_TRUE(idle.back()->Read()) << "connection " << i;
    }
    idle[0]->Send(between);
    idle[0]->WaitUntilServerRead();

    auto fresh = server.Connect();
    fresh->Send(kGetRoot);
    auto reply = fresh->Read();
    ASSERT_TRUE(reply) << "the new client was locked out";
    EXPECT_EQ(reply->status, 502);
    // Room was made before the new one was taken in.
    EXPECT_FALSE(idle[0]->HeldByServer()) << "the one idle longest was kept";
    EXPECT_TRUE(idle[1]->HeldByServer()) << "one idle for less time was closed";
    EXPECT_TRUE(idle[2]->HeldByServer());
  }
}

// The Host field of RFC 9112 (section 3.2): an HTTP/1.1 request without one,
// and a request of any version with more than one, get 400 and the close.
TEST(FailurePageServer, RequestsWithoutTheirOneHostFieldGet400) {
  FailurePageServer server(kPage);
  ASSERT_NE(server.port(), 0) << server.result().text();
  struct Case {
    const char* request;
    int status;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nUser-Agent: t\r\n\r\n", 400},
      {"HEAD / HTTP/1.1\r\nAccept: */*\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", 400},
      {"GET http://example.com/ HTTP/1.1\r\n\r\n", 400},
      {"OPTIONS * HTTP/1.1\r\n\r\n", 400},
      {"GET /a//b HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.2\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\nHOST: a\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 502},
      {"GET / HTTP/1.1\r\nhost: a\r\nConnection: close\r\n\r\n", 502},
      // A target without an authority comes with an empty Host.
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", 502},
      {"GET / HTTP/1.0\r\n\r\n", 502},
      {"GET / HTTP/1.0\r\nHost: a\r\n\r\n", 502},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.request)));
    auto client = server.Connect();
    client->Send(c.request);
    auto reply = client->Read(std::string_view(c.request).starts_with("HEAD "));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(reply->header("connection"), "close");
      EXPECT_TRUE(client->ClosedByServer());
    }
  }
  // The first of two pipelined requests has its Host and its answer; the
  // second lacks one.
  auto client = server.Connect();
  client->Send("GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\n\r\n");
  auto first = client->Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 502);
  auto second = client->Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 400);
  EXPECT_TRUE(client->ClosedByServer());
}

// The write timeout is for a client that takes nothing: one that takes a
// large page slowly and steadily gets it whole, however much longer than
// the timeout that takes; one that takes nothing for the timeout is closed.
TEST(FailurePageServer, TheWriteTimeoutRunsFromTheLastBytesTheClientTook) {
  ServerLimits limits;
  limits.write_timeout = 2s;
  // Beyond what the sockets' buffers take at once, by seconds of the
  // reader's pace.
  std::string page = "<!doctype html>";
  page.resize(24 * 1024 * 1024, 'z');
  FailurePageServer server(page, limits);
  ASSERT_NE(server.port(), 0) << server.result().text();

  auto silent = server.Connect();
  silent->Send("GET /silent HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto asked = std::chrono::steady_clock::now();
  const auto deadline = asked + 60s;
  while (silent->HeldByServer() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(silent->HeldByServer()) << "a client that took nothing stayed";
  EXPECT_GE(std::chrono::steady_clock::now() - asked, limits.write_timeout);

  auto reader = server.Connect();
  const int small = 64 * 1024;
  ASSERT_EQ(::setsockopt(reader->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  reader->Send("GET /slowly HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto started = std::chrono::steady_clock::now();
  std::string received;
  char buffer[32 * 1024];
  for (;;) {
    ssize_t n = ::recv(reader->fd(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
    // At most 4 MiB a second: the server's writes come far within the
    // timeout of each other.
    std::this_thread::sleep_for(8ms);
  }
  const auto took = std::chrono::steady_clock::now() - started;
  std::cout << "read " << received.size() << " bytes in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  const size_t end = received.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(received.size() - end - 4, page.size()) << "the answer was cut";
  EXPECT_TRUE(received.compare(end + 4, std::string::npos, page) == 0);
  // Well past the timeout, or the test shows nothing.
  EXPECT_GT(took, 2 * limits.write_timeout);
}

// Sets this process's soft open-file limit for a test's life.
class OpenFileLimit {
 public:
  explicit OpenFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST(FailurePageServer, OutOfDescriptorsTheLongestIdleKeepAliveConnectionMakesRoom) {
#ifdef __SANITIZE_ADDRESS__
  // The server runs in this process, so the full table is the sanitizers'
  // too: their check of a virtual call opens a pipe, and without one it
  // reports the live object as having no valid vtable. The launcher's own
  // run at a low limit (FailurePageLimits) covers this build.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own, which this test takes away";
#endif
  ServerLimits limits;
  limits.idle_timeout = 1h;
  // One loop: another thread of the server's could take or leave a
  // descriptor behind the test's back; the thread that answers the first
  // request has done what it opens already.
  auto made = OneLoopServer(kPage, limits);
  ASSERT_TRUE(made);
  FailurePageServer& server = *made;
  ASSERT_NE(server.port(), 0) << server.result().text();
  auto idle = server.Connect();
  idle->Send(kGetRoot);
  ASSERT_TRUE(idle->Read());

  // The descriptor table full, bar one for the new client's socket: the
  // server's accept finds none, far below its connection limit.
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  std::vector<int> ballast;
  std::optional<Reply> reply;
  {
    OpenFileLimit limit(static_cast<rlim_t>(null_fd) + 32);
    ASSERT_TRUE(limit.ok());
    for (int fd; (fd = ::fcntl(null_fd, F_DUPFD_CLOEXEC, 0)) >= 0;) ballast.push_back(fd);
    int err = errno;
    if (err == EMFILE && !ballast.empty()) {
      ::close(ballast.back());
      ballast.pop_back();
      auto fresh = server.Connect();
      fresh->Send(kGetRoot);
      reply = fresh->Read();
    }
    for (int fd : ballast) ::close(fd);
    ::close(null_fd);
    ASSERT_EQ(err, EMFILE);
  }
  ASSERT_TRUE(reply) << "the new client was locked out";
  EXPECT_EQ(reply->status, 502);
  EXPECT_TRUE(idle->ClosedByServer());
}

TEST(FailurePageServer, EveryAddressListensOnIPv4AndIPv6) {
  FailurePageServer server(kPage, {}, ":0");
  ASSERT_NE(server.port(), 0) << server.result().text();
  ASSERT_EQ(server.endpoints().size(), 1u);
  std::vector<const char*> hosts = {"127.0.0.1"};
  if (server.endpoints()[0].address().is_v6()) hosts.push_back("::1");
  for (const char* host : hosts) {
    auto client = server.Connect(host);
    client->Send(kGetRoot);
    auto reply = client->Read();
    ASSERT_TRUE(reply) << host;
    EXPECT_EQ(reply->status, 502) << host;
  }
}

TEST(FailurePageServer, HostNameListensOnEachOfItsAddresses) {
  FailurePageServer server(kPage, {}, "localhost:0");
  ASSERT_FALSE(server.endpoints().empty()) << server.result().text();
  for (const auto& endpoint : server.endpoints()) {
    EXPECT_TRUE(endpoint.address().is_loopback());
  }
}

TEST(FailurePageServer, ListenErrorsNameTheAddress) {
  // Take a port first.
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string busy = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::string address;
    std::string error;
  };
  const Case cases[] = {
      {busy, "listen tcp " + busy + ": bind: address already in use"},
      {"localhost8080", "listen tcp localhost8080: missing port in address"},
      {"127.0.0.1:70000", "listen tcp 127.0.0.1:70000: invalid port"},
      {"192.0.2.1:80", "listen tcp 192.0.2.1:80: bind: cannot assign requested address"},
  };
  for (const Case& c : cases) {
    bool listened = false;
    Error err = ServeFailurePage(c.address, kPage, [&](HttpServer& s) {
      listened = true;
      s.Stop();
    });
    EXPECT_FALSE(listened) << c.address;
    EXPECT_EQ(err.text(), c.error);
  }
  ::close(taken);
}

}  // namespace
}  // namespace kelto
