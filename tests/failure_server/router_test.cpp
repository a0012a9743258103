// The router's reading of request targets.
#include "launcher/failure_server/router.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

struct CleanCase {
  const char* path;
  const char* clean;
};

const CleanCase kCleanCases[] = {
    {"/", "/"},
    {"/a", "/a"},
    {"/a/", "/a/"},
    {"/a/b/c", "/a/b/c"},
    {"//", "/"},
    {"///a///b//", "/a/b/"},
    {"/a//b", "/a/b"},
    {"/./", "/"},
    {"/.", "/"},
    {"/a/.", "/a"},
    {"/a/./", "/a/"},
    {"/a/./b", "/a/b"},
    {"/..", "/"},
    {"/../a", "/a"},
    {"/a/..", "/"},
    {"/a/../", "/"},
    {"/a/b/..", "/a"},
    {"/a/b/../", "/a/"},
    {"/a/b/../../..", "/"},
    {"/a/../../b/./c//d/", "/b/c/d/"},
    {"/.a/..b/...", "/.a/..b/..."},  // only "." and ".." are dot segments
    {"/%2e/%2E%2E", "/%2e/%2E%2E"},  // encoded dots are path data
};

void Record(ResponseWriter& w, const HttpRequest&) { w.WriteHeader(502); }

// A clean path is served; any other is redirected to its clean form, which is
// then served.
TEST(Router, PathsNotInCleanFormAreRedirectedToIt) {
  Router router(Record);
  for (const CleanCase& c : kCleanCases) {
    Route route = router.Match("GET", c.path);
    if (std::string_view(c.path) == c.clean) {
      EXPECT_EQ(route.kind, Route::kHandler) << "path: " << c.path;
    } else {
      EXPECT_EQ(route.kind, Route::kRedirect) << "path: " << c.path;
      EXPECT_EQ(route.location, c.clean) << "path: " << c.path;
    }
    EXPECT_EQ(router.Match("GET", c.clean).kind, Route::kHandler) << "clean: " << c.clean;
  }
}

struct RouteCase {
  const char* method;
  const char* target;
  Route::Kind kind;
  const char* location;  // for kRedirect
};

const RouteCase kRouteCases[] = {
    {"GET", "/", Route::kHandler, ""},
    {"POST", "/deep/path/to/x.php?x=1", Route::kHandler, ""},
    {"GET", "/a/", Route::kHandler, ""},
    {"GET", "/a//b?x=1&y=/../", Route::kRedirect, "/a/b?x=1&y=/../"},
    {"GET", "/a/./b/../c/", Route::kRedirect, "/a/c/"},
    {"HEAD", "/..", Route::kRedirect, "/"},
    {"GET", "//?", Route::kRedirect, "/?"},
    {"GET", "/caf\xC3\xA9//", Route::kRedirect, "/caf%C3%A9/"},
    // Absolute form: the path counts; an empty one is the root.
    {"GET", "http://example.com/x", Route::kHandler, ""},
    {"GET", "http://example.com", Route::kHandler, ""},
    {"GET", "HTTP://example.com?q", Route::kHandler, ""},
    {"GET", "http://example.com//x/../y?q=1", Route::kRedirect, "/y?q=1"},
    // "*" is for OPTIONS alone; authority form and the rest cannot be served.
    {"OPTIONS", "*", Route::kHandler, ""},
    {"GET", "*", Route::kBadRequest, ""},
    {"CONNECT", "example.com:443", Route::kBadRequest, ""},
    {"GET", "index.html", Route::kBadRequest, ""},
    {"GET", "://x/", Route::kBadRequest, ""},
};

TEST(Router, RequestTargets) {
  Router router(Record);
  for (const RouteCase& c : kRouteCases) {
    Route route = router.Match(c.method, c.target);
    EXPECT_EQ(route.kind, c.kind) << c.method << " " << c.target;
    if (c.kind == Route::kRedirect) {
      EXPECT_EQ(route.location, c.location) << c.target;
    }
  }
}

// The one handler is registered for "/", which matches every path: no clean
// path of any request that can be served is left without it, whatever the
// path names, and it is the handler given.
TEST(Router, TheHandlerForTheRootTakesEveryCleanPath) {
  int calls = 0;
  Router router([&calls](ResponseWriter& w, const HttpRequest&) {
    ++calls;
    w.WriteHeader(502);
  });
  const char* const kTargets[] = {
      "/",         "/static",      "/static/x.css", "/exact/more",  "/a/b/c/",
      "/%2e%2E/x", "/.hidden/..x", "/?q=/../",      "/caf\xC3\xA9", "http://example.com/other/",
  };
  for (const char* method : {"GET", "HEAD", "POST", "DELETE", "BREW"}) {
    for (const char* target : kTargets) {
      Route route = router.Match(method, target);
      EXPECT_EQ(route.kind, Route::kHandler) << method << " " << target;
      EXPECT_EQ(route.location, "") << method << " " << target;
    }
  }
  ResponseWriter w;
  router.handler()(w, HttpRequest{"GET", "/", "/"});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(w.status(), 502);
}

}  // namespace
}  // namespace kelto
