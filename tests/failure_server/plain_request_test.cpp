// The quick reading of plain requests agrees with the full parser: every
// request it takes, the full parser reads the same way, and what it leaves
// is left to the full parser.
#include "launcher/failure_server/plain_request.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <string>
#include <vector>

namespace kelto {
namespace {

namespace http = boost::beast::http;

// What the full parser makes of the request at the start of `data`.
struct FullReading {
  // The remaining fields mean something only when this is true, because ReadFully returns early
  // and leaves their defaults otherwise. Only size is set on either path.
  bool whole = false;  // a request read without error, header and body
  bool head = false;
  bool get = false;
  std::string target;
  // Bytes the parser consumed from the start of the data, so bytes of a following request are not
  // counted.
  size_t size = 0;
  bool keep_alive = false;
  bool body = false;  // it says a body follows
};

// Feeds all of `data` to the parser in one call. A request cut short ends in the parser's
// need_more error, and body bytes end in an error too because the body type is empty; in both
// cases `whole` stays false.
FullReading ReadFully(std::string_view data, size_t header_limit) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(header_limit));
  // Lets the single put call go on past the header, so that is_done speaks of the whole message.
  parser.eager(true);
  boost::system::error_code ec;
  FullReading out;
  out.size = parser.put(boost::asio::buffer(data.data(), data.size()), ec);
  if (ec || !parser.is_done()) return out;
  out.whole = true;
  out.head = parser.get().method() == http::verb::head;
  out.get = parser.get().method() == http::verb::get;
  // The target is copied because the parser's view of it ends with the parser.
  out.target = std::string(parser.get().target());
  out.keep_alive = parser.keep_alive();
  // The presence of the length field counts, whatever its value, so Content-Length: 0 is also
  // reported as a body.
  out.body = parser.content_length().has_value() || parser.chunked();
  return out;
}

struct Case {
  // Becomes part of the test's name, so it must be unique and made of letters and digits only.
  const char* name;
  std::string data;
  bool plain;  // taken by the quick reading
};

std::vector<Case> Cases() {
  using namespace std::string_literals;
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  return {
      {"Get", get, true},
      {"GetWithFollowingBytes", get + "GET /next HTTP/1.1\r\n", true},
      {"Head", "HEAD /a/b?q=1 HTTP/1.1\r\nHost: x\r\nUser-Agent: t/1.0\r\n\r\n", true},
      {"HostOnly", "GET /x HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"EmptyHost", "GET /x HTTP/1.1\r\nhost:\r\n\r\n", true},
      {"EmptyValueAndNoSpace", "GET / HTTP/1.1\r\nX-A:\r\nX-B:v\r\nHost:x\r\nX-C:  v  \r\n\r\n",
       true},
      // The full parser answers these with 400.
      {"NoFields", "GET /x HTTP/1.1\r\n\r\n", false},
      {"NoHost", "GET / HTTP/1.1\r\nUser-Agent: t\r\n\r\n", false},
      {"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHOST: a\r\n\r\n", false},
      {"UncleanPath", "GET /a//b/../c HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"HeaderCut", "GET / HTTP/1.1\r\nHost: x\r\n\r", false},
      {"RequestLineCut", "GET / HTTP/1.", false},
      {"Http10", "GET / HTTP/1.0\r\n\r\n", false},
      {"Http12", "GET / HTTP/1.2\r\n\r\n", false},
      {"Post", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false},
      {"LowerCaseMethod", "get / HTTP/1.1\r\n\r\n", false},
      {"AbsoluteForm", "GET http://x/ HTTP/1.1\r\n\r\n", false},
      {"Asterisk", "GET * HTTP/1.1\r\n\r\n", false},
      {"ConnectionClose", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"ConnectionInOtherCase", "GET / HTTP/1.1\r\nCONNECTION: close\r\n\r\n", false},
      {"ProxyConnection", "GET / HTTP/1.1\r\nProxy-Connection: close\r\n\r\n", false},
      {"ContentLength", "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", false},
      {"TransferEncoding", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false},
      {"Upgrade", "GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", false},
      {"Expect", "GET / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", false},
      {"BareLfEndsLine", "GET / HTTP/1.1\nHost: x\r\n\r\n", false},
      {"BareLfEndsHeader", "GET / HTTP/1.1\r\nHost: x\r\n\n", false},
      {"BareCrInValue", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", false},
      {"NulInValue", "GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n"s, false},
      {"TabInValue", "GET / HTTP/1.1\r\nHost: a\tb\r\n\r\n", false},
      {"ObsTextInValue", "GET / HTTP/1.1\r\nHost: caf\xc3\xa9\r\n\r\n", false},
      {"ObsTextInTarget", "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", false},
      {"SpaceBeforeColon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", false},
      {"FoldedLine", "GET / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", false},
      {"UnderscoreInName", "GET / HTTP/1.1\r\nX_A: a\r\n\r\n", false},
      {"TwoSpacesInRequestLine", "GET  / HTTP/1.1\r\n\r\n", false},
      {"LeadingEmptyLine", "\r\nGET / HTTP/1.1\r\n\r\n", false},
  };
}

class QuickReading : public testing::TestWithParam<Case> {};

TEST_P(QuickReading, TakesOnlyWhatTheFullParserReadsTheSameWay) {
  const Case& c = GetParam();
  PlainRequest plain;
  bool taken = ReadPlainRequest(c.data, 16 * 1024, &plain);
  EXPECT_EQ(taken, c.plain);
  // The promise runs one way: a refused request needs no comparison, because the full parser may
  // take it or reject it.
  if (!taken) return;
  FullReading full = ReadFully(c.data, 16 * 1024);
  ASSERT_TRUE(full.whole);
  EXPECT_EQ(plain.size, full.size);
  EXPECT_EQ(plain.head, full.head);
  // PlainRequest is asked only whether the method is HEAD, so a request that is not HEAD must be
  // GET.
  EXPECT_EQ(!plain.head, full.get);
  EXPECT_EQ(plain.target, full.target);
  // Connection fields are among the refused cases, so a request taken here has HTTP/1.1's default
  // of staying open.
  EXPECT_TRUE(full.keep_alive);
  EXPECT_FALSE(full.body);
}

INSTANTIATE_TEST_SUITE_P(Requests, QuickReading, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// At the header limit, the quick reading takes a request only where the
// full parser does, one byte below and above the bound alike.
TEST(QuickReading, KeepsWithinTheHeaderLimit) {
  // 47 bytes, so the loop tries the limits 45 to 49.
  const std::string request = "GET /limit HTTP/1.1\r\nHost: x\r\nUser-Agent: y\r\n\r\n";
  for (size_t limit = request.size() - 2; limit <= request.size() + 2; ++limit) {
    PlainRequest plain;
    if (ReadPlainRequest(request, limit, &plain)) {
      EXPECT_TRUE(ReadFully(request, limit).whole) << "limit " << limit;
    }
  }
  PlainRequest plain;
  // The loop would also pass if every limit were refused. This makes the quick reading take the
  // request at a limit of 48.
  EXPECT_TRUE(ReadPlainRequest(request, request.size() + 1, &plain));
  EXPECT_FALSE(ReadPlainRequest(request, 0, &plain));
}

}  // namespace
}  // namespace kelto
