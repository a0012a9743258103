// Listen addresses: hosts, ports, and the endpoints listened on.
#include "launcher/failure_server/listen_address.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

namespace kelto {
namespace {

std::string FirstEndpoint(const std::vector<ListenEndpoint>& endpoints) {
  std::ostringstream text;
  if (!endpoints.empty()) text << endpoints[0].endpoint;
  return text.str();
}

// How an address splits into host and port, and how the port is read: the
// first endpoint listened on, or the error.
struct AddressCase {
  const char* address;
  const char* endpoint;  // empty: the error below
  const char* error;
};

TEST(ResolveListenAddress, HostsAndPorts) {
  const AddressCase cases[] = {
      {":8080", "[::]:8080", ""},
      {"127.0.0.1:80", "127.0.0.1:80", ""},
      {"[::1]:8080", "[::1]:8080", ""},
      {"[fe80::1%0]:80", "[fe80::1]:80", ""},
      {"127.0.0.1:", "127.0.0.1:0", ""},
      {":", "[::]:0", ""},
      {":0", "[::]:0", ""},
      {":65535", "[::]:65535", ""},
      {":0080", "[::]:80", ""},
      {"localhost8080", "", "missing port in address"},
      {"", "", "missing port in address"},
      {"::1:8080", "", "too many colons in address"},
      {"[::1]", "", "missing port in address"},
      {"[::1]x:80", "", "missing port in address"},
      {"[::1]:80:90", "", "too many colons in address"},
      {"[::1:80", "", "missing ']' in address"},
      {"a]b:80", "", "unexpected ']' in address"},
      {"a[b:80", "", "unexpected '[' in address"},
      {"[[::1]:80", "", "unexpected '[' in address"},
      {":65536", "", "invalid port"},
      {":99999999999", "", "invalid port"},
      {":no-such-service-here", "", "unknown port"},
      {":-1", "", "unknown port"},
  };
  for (const AddressCase& c : cases) {
    std::vector<ListenEndpoint> out;
    Error err = ResolveListenAddress(c.address, &out);
    const std::string error =
        *c.error ? "listen tcp " + std::string(c.address) + ": " + c.error : "";
    EXPECT_EQ(err.text(), error) << c.address;
    if (err.ok()) {
      EXPECT_EQ(FirstEndpoint(out), c.endpoint) << c.address;
    }
  }
}

TEST(ResolveListenAddress, ServiceNamesFromTheSystemDatabase) {
  // Only where the services database knows it.
  std::vector<ListenEndpoint> out;
  Error err = ResolveListenAddress("[::]:http", &out);
  if (!err.ok()) GTEST_SKIP() << "no services database: " << err.text();
  EXPECT_EQ(FirstEndpoint(out), "[::]:80");
}

TEST(ResolveListenAddress, EndpointsAndErrors) {
  std::vector<ListenEndpoint> out;
  ASSERT_TRUE(ResolveListenAddress(":8080", &out).ok());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].endpoint.address().is_v6());
  EXPECT_TRUE(out[0].endpoint.address().is_unspecified());
  EXPECT_TRUE(out[0].dual_stack);
  EXPECT_EQ(out[0].endpoint.port(), 8080);

  // The vector still holds the previous endpoint here, so a size of 1 also shows that each call
  // replaces the contents instead of appending.
  ASSERT_TRUE(ResolveListenAddress("[::]:81", &out).ok());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].dual_stack);

  ASSERT_TRUE(ResolveListenAddress("127.0.0.1:82", &out).ok());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].endpoint.address().to_string(), "127.0.0.1");
  EXPECT_FALSE(out[0].dual_stack);

  ASSERT_TRUE(ResolveListenAddress("[::1]:83", &out).ok());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].endpoint.address().to_string(), "::1");
  EXPECT_FALSE(out[0].dual_stack);

  // A name gives each of its addresses once, every one a loopback here.
  ASSERT_TRUE(ResolveListenAddress("localhost:84", &out).ok());
  ASSERT_FALSE(out.empty());
  for (const ListenEndpoint& e : out) {
    EXPECT_TRUE(e.endpoint.address().is_loopback()) << e.endpoint.address().to_string();
    EXPECT_FALSE(e.dual_stack);
    EXPECT_EQ(e.endpoint.port(), 84);
    // Each endpoint must match only itself; one listed twice would count 2.
    EXPECT_EQ(std::count_if(out.begin(), out.end(),
                            [&](const ListenEndpoint& o) { return o.endpoint == e.endpoint; }),
              1);
  }

  struct ErrorCase {
    const char* address;
    const char* error;
  };
  const ErrorCase errors[] = {
      {"localhost8080", "listen tcp localhost8080: missing port in address"},
      {":99999", "listen tcp :99999: invalid port"},
      {":nope-not-a-service", "listen tcp :nope-not-a-service: unknown port"},
  };
  for (const ErrorCase& c : errors) {
    EXPECT_EQ(ResolveListenAddress(c.address, &out).text(), c.error);
  }
  Error unknown = ResolveListenAddress("no-such-host.invalid:80", &out);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // resolver's own message after it is left open.
  EXPECT_EQ(
      unknown.text().rfind("listen tcp no-such-host.invalid:80: lookup no-such-host.invalid: ", 0),
      0u)
      << unknown.text();
}

// The system would see an address cut at its NUL: it is refused whole, and
// the text shows each NUL as the launcher's other path errors do.
TEST(ResolveListenAddress, ANulByteIsRefusedAndShown) {
  using std::string_literals::operator""s;
  std::vector<ListenEndpoint> out;
  EXPECT_EQ(ResolveListenAddress("127.0.0.1\0:80"s, &out).text(),
            "listen tcp 127.0.0.1\\0:80: invalid argument");
  EXPECT_EQ(ResolveListenAddress(":80\0\0"s, &out).text(),
            "listen tcp :80\\0\\0: invalid argument");
}

}  // namespace
}  // namespace kelto
