// How the failure page server delimits requests on a connection: the same
// answers however the bytes are cut into reads, and a body never read as a
// request nor a request as a body.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/failure_server/failure_server.h"
#include "tests/failure_server/page_test_client.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using page_test::FailurePageServer;

const char kPage[] = "<h1>down for now</h1>";

// Answers with their Date values blanked, so that two runs compare equal.
std::string MaskDates(const std::string& raw) {
  static const std::regex date("\r\nDate: [^\r]*\r\n");
  return std::regex_replace(raw, date, "\r\nDate: -\r\n");
}

std::vector<int> Statuses(const std::string& raw) {
  std::vector<int> out;
  for (size_t at = 0; (at = raw.find("HTTP/1.1 ", at)) != std::string::npos; at += 9) {
    out.push_back(std::stoi(raw.substr(at + 9, 3)));
  }
  return out;
}

// Sends `parts` on one connection, each only once the server has read the
// one before, then ends the stream; everything the server sent until it
// closed.
std::string Exchange(const FailurePageServer& server, const std::vector<std::string>& parts) {
  auto client = server.Connect();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!client->SendAll(parts[i])) break;
    if (i + 1 < parts.size()) client->WaitUntilServerRead();
  }
  client->ShutdownSending();
  return client->ReadToClose();
}

struct Shape {
  const char* name;
  std::string stream;
  std::vector<int> statuses;  // of the answers to the whole stream
  size_t header_limit = ServerLimits{}.header_limit;
  friend void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }
};

// A request whose header (request line, fields and the empty line) is
// exactly `size` bytes, with its request line and its fields each under
// half of that.
std::string RequestWithHeaderOf(size_t size) {
  std::string line = "GET /" + std::string(size / 2 - 20, 'p') + " HTTP/1.1\r\n";
  std::string fields = "Host: x\r\nX-Fill: ";
  fields += std::string(size - line.size() - fields.size() - 4, 'f') + "\r\n\r\n";
  return line + fields;
}

std::vector<Shape> Shapes() {
  return {
      {"Get", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", {502}},
      {"Http10Get", "GET /page HTTP/1.0\r\n\r\n", {502}},
      {"Http10KeepAlivePair",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.0\r\n\r\n",
       {502, 502}},
      {"PostWithLength",
       "POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 13\r\n\r\nhello\r\nworld!",
       {502}},
      {"ChunkedPost",
       "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhel\r\n\r\n6;ext=1\r\n world\r\n0\r\nTrailer: t\r\n\r\n",
       {502}},
      {"Redirect", "GET /a//b/../c?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", {301}},
      {"PipelinedPair",
       "GET /first HTTP/1.1\r\nHost: x\r\n\r\nHEAD /second HTTP/1.1\r\nHost: x\r\n\r\n",
       {502, 502}},
      {"EmptyLinesBeforeRequests",
       "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n",
       {502, 502}},
      // The header limit bounds the header's size, whatever the reads it
      // comes in and however it divides into request line and fields.
      {"HeaderAtTheLimit", RequestWithHeaderOf(120), {502}, 120},
      {"HeaderOverTheLimit", RequestWithHeaderOf(121), {431}, 120},
  };
}

class SplitStream : public testing::TestWithParam<Shape> {};

TEST_P(SplitStream, EveryCutGetsTheAnswersOfTheWholeStream) {
  const Shape& shape = GetParam();
  // A byte at a time, each sent once the server has read the one before,
  // takes as long as the machine makes it: the server's header and body
  // deadlines must not cut the exchange short.
  ServerLimits limits;
  limits.header_limit = shape.header_limit;
  limits.header_timeout = 1h;
  limits.body_timeout = 1h;
  FailurePageServer server(kPage, limits);
  ASSERT_NE(server.port(), 0) << server.result().text();
  const std::string whole = MaskDates(Exchange(server, {shape.stream}));
  ASSERT_EQ(Statuses(whole), shape.statuses) << whole;

  for (size_t cut = 1; cut < shape.stream.size(); ++cut) {
    std::string split =
        MaskDates(Exchange(server, {shape.stream.substr(0, cut), shape.stream.substr(cut)}));
    EXPECT_EQ(split, whole) << "cut after byte " << cut << ": "
                            << testing::PrintToString(shape.stream.substr(0, cut));
  }
  std::vector<std::string> bytes;
  for (char c : shape.stream) bytes.emplace_back(1, c);
  EXPECT_EQ(MaskDates(Exchange(server, bytes)), whole) << "one byte at a time";
}

INSTANTIATE_TEST_SUITE_P(Shapes, SplitStream, testing::ValuesIn(Shapes()),
                         [](const testing::TestParamInfo<Shape>& info) { return info.param.name; });

TEST(RequestFraming, TwentyThousandPipelinedRequestsGetTwentyThousandAnswers) {
  FailurePageServer server(kPage);
  ASSERT_NE(server.port(), 0) << server.result().text();
  constexpr int kRequests = 20000;
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(request.size(), 27u);
  std::string stream;
  for (int i = 0; i < kRequests; ++i) stream += request;

  auto client = server.Connect();
  std::thread writer([&] { client->SendAll(stream); });
  int answered = 0;
  std::string fault;
  for (; answered < kRequests; ++answered) {
    auto reply = client->Read();
    if (!reply) {
      fault = "the connection ended";
      break;
    }
    if (reply->status != 502 || reply->body != kPage) {
      fault = "answer " + std::to_string(answered) + " has status " + std::to_string(reply->status);
      break;
    }
  }
  writer.join();
  EXPECT_EQ(answered, kRequests) << fault;
}

// Requests whose body a proxy might delimit otherwise than the server: each
// is refused and its connection closed, and the bytes behind it, which a
// proxy may have sent as a request of another client, are never answered.
struct Refused {
  const char* name;
  std::string request;
  int status;
  friend void PrintTo(const Refused& r, std::ostream* os) { *os << r.name; }
};

class RefusedFraming : public testing::TestWithParam<Refused> {};

TEST_P(RefusedFraming, IsAnsweredAndClosedAndWhatFollowsIsNeverARequest) {
  const Refused& c = GetParam();
  ServerLimits limits;
  // A request held for its body would show as no answer at all.
  limits.header_timeout = 1h;
  limits.body_timeout = 1h;
  FailurePageServer server(kPage, limits);
  ASSERT_NE(server.port(), 0) << server.result().text();
  auto client = server.Connect();
  client->SendAll(c.request + "GET /smuggled/../x HTTP/1.1\r\nHost: x\r\n\r\n");
  auto reply = client->Read();
  ASSERT_TRUE(reply) << "no answer";
  EXPECT_EQ(reply->status, c.status);
  EXPECT_EQ(reply->header("connection"), "close");
  std::string rest = client->ReadToClose();
  EXPECT_EQ(rest, "") << "the bytes behind the request were answered";
}

INSTANTIATE_TEST_SUITE_P(
    Codings, RefusedFraming,
    testing::Values(
        Refused{"UnknownCodingWithLength",
                "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\nContent-Length: "
                "5\r\n\r\nhello",
                400},
        Refused{
            "GzipThenChunkBytes",
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
            400},
        Refused{
            "ChunkedTwiceInOneField",
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
            400},
        Refused{"ChunkedInTwoFields",
                "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
                "chunked\r\n\r\n0\r\n\r\n",
                400},
        Refused{"ChunkedNotLast",
                "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
                400},
        Refused{
            "EmptyCodingWithLength",
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\nContent-Length: 5\r\n\r\nhello",
            400},
        Refused{"Identity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
                400},
        Refused{"ChunkedWithParameter",
                "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked;x=1\r\n\r\n0\r\n\r\n",
                400},
        Refused{"GzipUnderChunked",
                "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
                501},
        Refused{"UnknownUnderChunked",
                "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\nTransfer-Encoding: "
                "chunked\r\n\r\n0\r\n\r\n",
                501},
        Refused{"ChunkedThenLength",
                "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: "
                "5\r\n\r\n0\r\n\r\n",
                400},
        Refused{"LengthThenChunked",
                "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: "
                "chunked\r\n\r\n0\r\n\r\n",
                400},
        Refused{"LengthThenGzip",
                "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: "
                "gzip\r\n\r\nhello",
                400},
        Refused{"ChunkedInHttp10",
                "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: "
                "chunked\r\n\r\n0\r\n\r\n",
                400},
        Refused{"TrailerEndsInBareLf",
                "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\n", 400},
        Refused{
            "ChunkSizeLineEndsInBareLf",
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\r\n0\r\n\r\n",
            400},
        Refused{"ChunkDataWithoutItsLineEnd",
                "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                "chunked\r\n\r\n5\r\nhelloX\r\n0\r\n\r\n",
                400},
        Refused{
            "TrailerFieldWithoutColon",
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nbogus\r\n\r\n",
            400},
        Refused{"ChunkSizeOverflows",
                "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                "FFFFFFFFFFFFFFFF0\r\n",
                400},
        Refused{"ChunkSizeNotHex",
                "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400}),
    [](const testing::TestParamInfo<Refused>& info) { return info.param.name; });

// A chunked body whose framing has gone wrong is refused as soon as the
// fault shows, not after waiting for a line end or more lines that a
// conforming client would have sent already: the client here sends no more.
struct CutShort {
  const char* name;
  std::string body;  // after a chunked request's header
  friend void PrintTo(const CutShort& c, std::ostream* os) { *os << c.name; }
};

class RefusedAtOnce : public testing::TestWithParam<CutShort> {};

TEST_P(RefusedAtOnce, IsAnsweredWithoutWaitingForMore) {
  ServerLimits limits;
  limits.header_timeout = 1h;
  limits.body_timeout = 1h;
  FailurePageServer server(kPage, limits);
  ASSERT_NE(server.port(), 0) << server.result().text();
  auto client = server.Connect();
  client->SendAll("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                  GetParam().body);
  auto reply = client->Read();
  ASSERT_TRUE(reply) << "no answer";
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->header("connection"), "close");
}

INSTANTIATE_TEST_SUITE_P(
    ChunkLines, RefusedAtOnce,
    testing::Values(CutShort{"BareLfInChunkSizeLine", "5\n"},
                    CutShort{"BareCrInChunkSizeLine", "5\rx"},
                    CutShort{"BareLfInTrailer", "0\r\nX: y\n"},
                    CutShort{"BareCrInTrailer", "0\r\nX: y\rz"},
                    CutShort{"ChunkDataFollowedByOtherThanCrLf", "5\r\nhelloX"},
                    CutShort{"BareLfAfterChunkData", "5\r\nhello\n"},
                    CutShort{"ChunkSizeLineOverItsBound", "1;" + std::string(4095, 'e')},
                    CutShort{"LastChunkLineOverItsBound", "0;" + std::string(4095, 'e')},
                    CutShort{"TrailerOverItsBound", "0\r\nX: " + std::string(16 * 1024, 't')}),
    [](const testing::TestParamInfo<CutShort>& info) { return info.param.name; });

// A chunk-size line may take 4 KiB with its line end, the trailer section
// (its empty last line included) as much as a header; a byte more is
// refused, however the body comes in reads.
TEST(RequestFraming, ChunkLinesAndTrailersAreBoundedWhole) {
  ServerLimits limits;
  limits.header_limit = 1024;
  FailurePageServer server(kPage, limits);
  ASSERT_NE(server.port(), 0) << server.result().text();
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string next = "GET /next/../x HTTP/1.1\r\nHost: x\r\n\r\n";
  auto size_line = [](size_t size) { return "1;" + std::string(size - 4, 'e') + "\r\n"; };
  auto trailer = [](size_t size) { return "X: " + std::string(size - 7, 't') + "\r\n\r\n"; };
  struct Case {
    std::string body;
    std::vector<int> statuses;
  } cases[] = {
      {size_line(4096) + "x\r\n0\r\n\r\n", {502, 301}},
      {size_line(4097) + "x\r\n0\r\n\r\n", {400}},
      {"0" + size_line(4096).substr(1) + "\r\n", {502, 301}},
      {"0" + size_line(4097).substr(1) + "\r\n", {400}},
      {"0\r\n" + trailer(1024), {502, 301}},
      {"0\r\n" + trailer(1025), {400}},
  };
  for (const Case& c : cases) {
    const std::string stream = head + c.body + next;
    EXPECT_EQ(Statuses(Exchange(server, {stream})), c.statuses) << c.body.size() << " bytes whole";
    const size_t cut = head.size() + c.body.size() / 2;
    EXPECT_EQ(Statuses(Exchange(server, {stream.substr(0, cut), stream.substr(cut)})), c.statuses)
        << c.body.size() << " bytes cut in two";
  }
}

// What a client may well send, framed as the server reads it: the request
// after it on the connection is a request, answered in turn.
TEST(RequestFraming, ChunkedInAnyLetterCaseAndLaterMinorVersionsAreServed) {
  FailurePageServer server(kPage);
  ASSERT_NE(server.port(), 0) << server.result().text();
  const std::string next = "GET /next/../x HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string requests[] = {
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  Chunked \r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n",
      "GET / HTTP/1.2\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.9\r\nHost: x\r\n\r\n",
  };
  for (const std::string& request : requests) {
    std::string raw = MaskDates(Exchange(server, {request + next}));
    EXPECT_EQ(Statuses(raw), (std::vector<int>{502, 301})) << request << "\n" << raw;
    EXPECT_EQ(raw.find("Connection: close"), std::string::npos) << raw;
  }
}

}  // namespace
}  // namespace kelto
