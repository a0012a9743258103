// The failure page as a visitor sees it, served by the real launcher once
// every service has stopped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace kelto::testing {
namespace {

// Drives the real launcher to the point where no service is left and checks, over HTTP, on its
// console or by its exit status, what it does next. The tests write config.json, and where needed
// files below /rel, before Start, then wait for a console line or the exit before judging. With
// both services disabled that point comes without any service having run, and the page is expected
// on 8080. Two tests must change the network between start and page, so their frontend is a script
// that loops until /data/go exists.
constexpr char kBothDisabled[] =
    R"({"frontend": {"enable": false, "listen": ":9999"},
        "backend": {"enable": false, "listen": ":9998"}})";

// Matches whole lines exactly, at any position, so a line with an error text appended does not
// count.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(FailurePage, PackagedPageIsServedByteForByteOn8080) {
  LauncherSandbox sandbox;
  WriteFile(sandbox.data() / "config.json", kBothDisabled);
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.")) << sandbox.Stdout();

  const std::string page = ReadFile(PackagedRelDir() / "failure.html");
  // The configuration names only 9999 and 9998, so an answer on 8080 shows that a disabled
  // service's listen address is not used.
  HttpReply reply = HttpGet(sandbox, 8080, "/");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.reason, "Bad Gateway");
  EXPECT_EQ(reply.body, page);
  EXPECT_EQ(reply.headers["content-type"], "text/html; charset=utf-8");

  // A POST to a deep path over IPv6 gets the same.
  int fd = sandbox.Connect(8080, 10s, "::1");
  ASSERT_GE(fd, 0);
  HttpReply post = HttpExchange(fd,
                                "POST /deep/path?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length: "
                                "5\r\nConnection: close\r\n\r\nhello");
  ::close(fd);
  EXPECT_EQ(post.status, 502);
  EXPECT_EQ(post.body, page);

  // Path cleaning comes before the page: the double slash collapses and "b/.." cancels out, so
  // /a//b/../c becomes /a/c, while the query is carried over as it was.
  HttpReply redirect = HttpGet(sandbox, 8080, "/a//b/../c?q=1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers["location"], "/a/c?q=1");

  // Serving prints nothing further.
  EXPECT_EQ(sandbox.Lines().back(), "All Task Stopped. Please Restart.");
  EXPECT_TRUE(sandbox.Running());
}

// Requests a hostile client or a compliance probe sends: a redirect that a
// browser must not read as one to another site, and a chunk size too large
// to be a number, refused as any other malformed chunk line.
TEST(FailurePage, HostileTargetsAndChunkSizesGetSafeAnswers) {
  LauncherSandbox sandbox;
  WriteFile(sandbox.data() / "config.json", kBothDisabled);
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.")) << sandbox.Stdout();

  // A backslash is a path separator to a browser: "/\evil.com" would be
  // "//evil.com", another site.
  HttpReply redirect = HttpGet(sandbox, 8080, "/./\\evil.com");
  EXPECT_EQ(redirect.status, 301);
  // Dropping the "." segment from /./\evil.com leaves /\evil.com, and the backslash must then go
  // out as %5C to keep the browser on this host.
  EXPECT_EQ(redirect.headers["location"], "/%5Cevil.com");

  int fd = sandbox.Connect(8080);
  ASSERT_GE(fd, 0);
  // Sixteen F digits are the largest 64-bit number, and the seventeenth digit multiplies it by 16.
  // A parser that let it wrap would take the size as valid and wait for data that is not sent
  // here.
  HttpReply overflow = HttpExchange(
      fd, "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFF0\r\n");
  EXPECT_EQ(overflow.status, 400);
  EXPECT_EQ(overflow.headers["connection"], "close");
  // Reads on after the reply to the end of the connection: the launcher must really close it, with
  // no second answer behind the 400.
  EXPECT_EQ(ReadUntilClosed(fd), "");
  ::close(fd);
  EXPECT_TRUE(sandbox.Running());
}

TEST(FailurePage, MissingPageFileFallsBackToTheBuiltInPage) {
  LauncherSandbox sandbox;
  WriteFile(sandbox.data() / "config.json", kBothDisabled);
  SandboxOptions options;
  options.packaged_rel = false;  // /rel stays empty
  sandbox.Start(options);
  // This line follows the "All Task Stopped" one, so once it is seen both are there for the order
  // check below.
  ASSERT_TRUE(sandbox.WaitForLine("Failed Load Failure Webpage.")) << sandbox.Stdout();
  HttpReply reply = HttpGet(sandbox, 8080, "/anything");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, "<h1>Kelto Failure</h1>");
  EXPECT_EQ(reply.headers["content-type"], "text/html; charset=utf-8");
  auto lines = sandbox.Lines();
  // Keeps size() - 2 from wrapping around below when fewer than two lines were printed.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "All Task Stopped. Please Restart.");
  EXPECT_EQ(lines.back(), "Failed Load Failure Webpage.");
}

TEST(FailurePage, PageFileThatIsADirectoryFallsBackToo) {
  LauncherSandbox sandbox;
  WriteFile(sandbox.data() / "config.json", kBothDisabled);
  // On Linux a directory can be opened for reading and fails only at the read, so this reaches a
  // different failure than the missing file does.
  std::filesystem::create_directories(sandbox.rel() / "failure.html");
  SandboxOptions options;
  options.packaged_rel = false;
  sandbox.Start(options);
  ASSERT_TRUE(sandbox.WaitForLine("Failed Load Failure Webpage.")) << sandbox.Stdout();
  EXPECT_EQ(HttpGet(sandbox, 8080, "/").body, "<h1>Kelto Failure</h1>");
}

TEST(FailurePage, EmptyPageFileIsServedEmptyWithoutContentType) {
  LauncherSandbox sandbox;
  WriteFile(sandbox.data() / "config.json", kBothDisabled);
  WriteFile(sandbox.rel() / "failure.html", "");
  SandboxOptions options;
  options.packaged_rel = false;
  sandbox.Start(options);
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.")) << sandbox.Stdout();
  HttpReply reply = HttpGet(sandbox, 8080, "/");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, "");
  // Uses count to tell an absent header from one that is present with an empty value.
  EXPECT_EQ(reply.headers.count("content-type"), 0u);
  EXPECT_EQ(reply.headers["content-length"], "0");
  // Checked after the reply has arrived, when the page must already have been loaded. An empty
  // file counts as a successful load, so the built-in page must not replace it.
  EXPECT_FALSE(Has(sandbox.Lines(), "Failed Load Failure Webpage."));
}

TEST(FailurePage, EnabledFrontendsListenAddressIsUsedEvenWhenItsEntryIsMissing) {
  LauncherSandbox sandbox;
  // The disabled backend names 8080, so only the frontend's entry can lead to 9090.
  WriteFile(sandbox.data() / "config.json",
            R"({"frontend": {"enable": true, "entry": "/data/frontend/none", "listen": ":9090"},
                "backend": {"enable": false, "listen": ":8080"}})");
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.")) << sandbox.Stdout();
  EXPECT_TRUE(Has(sandbox.Lines(), "frontend entrypoint not exists")) << sandbox.Stdout();
  HttpReply reply = HttpGet(sandbox, 9090, "/");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, ReadFile(PackagedRelDir() / "failure.html"));
}

TEST(FailurePage, EnabledFrontendWithEmptyListenUses8080) {
  LauncherSandbox sandbox;
  WriteFile(sandbox.data() / "config.json",
            R"({"frontend": {"enable": true, "entry": "/data/frontend/none", "listen": ""}})");
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.")) << sandbox.Stdout();
  EXPECT_EQ(HttpGet(sandbox, 8080, "/").status, 502);
}

// Another socket holds the address: with SO_REUSEPORT it would share it,
// and take a part of the visitors, if the launcher let it.
struct Holder {
  const char* name;
  bool reuse_port;
  // googletest finds this by argument-dependent lookup; without it a failure would show the
  // struct's raw bytes.
  friend void PrintTo(const Holder& h, std::ostream* os) { *os << h.name; }
};

class TakenAddress : public ::testing::TestWithParam<Holder> {};

TEST_P(TakenAddress, PrintsOneLineAndEndsWithStatus1) {
  LauncherSandbox sandbox;
  // The frontend runs until the test lets it go, so that the port is taken
  // while the launcher sleeps and before the page is put up.
  WriteFile(sandbox.data() / "frontend" / "wait",
            "#!/bin/sh\nwhile [ ! -e /data/go ]; do sleep 0.05; done\n", 0755);
  WriteFile(sandbox.data() / "config.json",
            R"({"frontend": {"enable": true, "entry": "/data/frontend/wait", "listen": ":8080",
                             "shell_log": {"file": "/data/frontend.log"}}})");
  sandbox.Start();
  ASSERT_TRUE(sandbox.WaitForLine("Launcher Sleeping.")) << sandbox.Stdout();
  // Declared outside the lambda because the socket must hold the port until the launcher has
  // exited. A socket stays in the network namespace it was created in, also after InNetns returns.
  int taken = -1;
  sandbox.InNetns([&] {
    taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (GetParam().reuse_port) {
      // The option counts only if set before bind. Linux then shares the port with another socket
      // that has set it too.
      ASSERT_EQ(::setsockopt(taken, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(8080);
    EXPECT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // On Linux a listening socket keeps the port even from a bind that sets SO_REUSEADDR.
    EXPECT_EQ(::listen(taken, 16), 0);
  });
  // Releases the frontend only now that the port is held; earlier, the launcher could bind first.
  WriteFile(sandbox.data() / "go", "");

  auto status = sandbox.WaitExit(20s);
  ::close(taken);
  ASSERT_TRUE(status.has_value()) << sandbox.Stdout();
  EXPECT_EQ(*status, 1);
  auto lines = sandbox.Lines();
  ASSERT_GE(lines.size(), 2u);
  // Compared exactly, including the two spaces after the first colon.
  EXPECT_EQ(lines.back(),
            "Failed Serve Failure Webpage:  listen tcp :8080: bind: address already in use");
  EXPECT_EQ(lines[lines.size() - 2], "All Task Stopped. Please Restart.");
}

INSTANTIATE_TEST_SUITE_P(Holders, TakenAddress,
                         ::testing::Values(Holder{"Plain", false}, Holder{"ReusePort", true}),
                         [](const ::testing::TestParamInfo<Holder>& info) {
                           // Becomes the last part of the test's name, so each Holder name must be
                           // unique and free of spaces and punctuation.
                           return std::string(info.param.name);
                         });

// Takes ::1 off the loopback of the network namespace in which this thread
// makes its sockets (inside LauncherSandbox::InNetns: the sandbox's), so that
// the namespace has no IPv6 address at all. Returns why it could not, or "".
// A netlink socket that would act on the test machine's own namespace is
// refused: the host's loopback must never lose ::1.
std::string RemoveLoopbackIpv6() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::string("netlink socket: ") + std::strerror(errno);
  struct stat own {
  }, socket_ns{};
  int ns = ::ioctl(fd, SIOCGSKNS);
  // The inode identifies a namespace. /proc/self stands for the process's main thread, while the
  // socket belongs to the namespace of the calling thread, so differing inodes mean the socket is
  // elsewhere. When a step fails, this stays false and nothing is removed.
  bool elsewhere = ns >= 0 && ::stat("/proc/self/ns/net", &own) == 0 &&
                   ::fstat(ns, &socket_ns) == 0 && own.st_ino != socket_ns.st_ino;
  if (ns >= 0) ::close(ns);
  if (!elsewhere) {
    ::close(fd);
    return "the netlink socket is not in the sandbox's network namespace";
  }
  // Laid out as the kernel reads it: 16 + 8 + 4 + 16 = 44 bytes, with each part aligned to 4, so
  // no padding comes between them.
  struct {
    nlmsghdr header;
    ifaddrmsg address;
    rtattr local;
    in6_addr loopback;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_DELADDR;
  // NLM_F_ACK makes the kernel answer on success too; without it the recv below would wait for a
  // reply that never comes.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  request.address.ifa_family = AF_INET6;
  // The kernel deletes an address only when the prefix length matches as well, and ::1 is held as
  // a /128.
  request.address.ifa_prefixlen = 128;
  request.address.ifa_index = ::if_nametoindex("lo");
  request.local.rta_type = IFA_LOCAL;
  // Counts the attribute's own header: 4 + 16 = 20.
  request.local.rta_len = RTA_LENGTH(sizeof(in6_addr));
  request.loopback = in6addr_loopback;
  std::string error;
  if (request.address.ifa_index == 0) {
    error = "no loopback interface";
  } else if (::send(fd, &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
    error = std::string("netlink send: ") + std::strerror(errno);
  } else {
    char answer[4096];
    ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
    // The cast keeps the comparison signed, so that a recv result of -1 is caught here as too
    // short, before the answer's fields are read.
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) ||
        reply->nlmsg_type != NLMSG_ERROR) {
      error = "no netlink acknowledgement";
    } else if (int e = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(reply))->error; e != 0) {
      // An acknowledgement is an error message with code 0; a failure carries the negated errno,
      // hence -e.
      error = std::string("RTM_DELADDR ::1: ") + std::strerror(-e);
    }
  }
  ::close(fd);
  return error;
}

// "localhost" names "::1" first, as many hosts files do, in a network
// namespace whose loopback has no IPv6 address: the page is served on
// 127.0.0.1.
TEST(FailurePage, HostNameWithAnAddressThisHostLacksListensOnTheOthers) {
  LauncherSandbox sandbox;
  TempDir etc;
  WriteFile(etc / "hosts", "::1 localhost\n127.0.0.1 localhost\n");
  WriteFile(sandbox.data() / "frontend" / "wait",
            "#!/bin/sh\nwhile [ ! -e /data/go ]; do sleep 0.05; done\n", 0755);
  WriteFile(sandbox.data() / "config.json",
            R"({"frontend": {"enable": true, "entry": "/data/frontend/wait",
                             "listen": "localhost:8080",
                             "shell_log": {"file": "/data/frontend.log"}}})");
  SandboxOptions options;
  options.binds.push_back({etc / "hosts", "/etc/hosts"});
  sandbox.Start(options);
  ASSERT_TRUE(sandbox.WaitForLine("Launcher Sleeping.")) << sandbox.Stdout();
  std::string removed;
  // The namespace exists only once the sandbox has started, and the address has to be gone before
  // the page is put up, so this happens while the frontend still loops.
  sandbox.InNetns([&] { removed = RemoveLoopbackIpv6(); });
  // Written before the skip, so the frontend script ends in either case.
  WriteFile(sandbox.data() / "go", "");
  if (!removed.empty()) GTEST_SKIP() << "cannot take ::1 off the sandbox's loopback: " << removed;

  ASSERT_TRUE(sandbox.WaitForLine("All Task Stopped. Please Restart.")) << sandbox.Stdout();
  HttpReply reply = HttpGet(sandbox, 8080, "/");
  EXPECT_EQ(reply.status, 502);
  // The address that could not be used must not leave a line of its own on the console.
  EXPECT_EQ(sandbox.Lines().back(), "All Task Stopped. Please Restart.");
  EXPECT_TRUE(sandbox.Running()) << sandbox.Stdout();
}

TEST(FailurePage, NulByteInTheListenAddressIsAnInvalidArgument) {
  LauncherSandbox sandbox;
  WriteFile(sandbox.data() / "config.json",
            R"({"frontend": {"enable": true, "entry": "/data/frontend/none",
                             "listen": "localhost\u0000.invalid:8080"}})");
  sandbox.Start();
  auto status = sandbox.WaitExit(20s);
  ASSERT_TRUE(status.has_value()) << sandbox.Stdout();
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(sandbox.Lines().back(),
            "Failed Serve Failure Webpage:  listen tcp localhost\\0.invalid:8080: invalid "
            "argument");
}

}  // namespace
}  // namespace kelto::testing
