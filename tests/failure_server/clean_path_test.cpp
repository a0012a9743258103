// Path cleaning, and the router's reading of request targets.
#include "launcher/failure_server/clean_path.h"

#include <gtest/gtest.h>

#include "launcher/failure_server/router.h"

namespace kelto {
namespace {

struct CleanCase {
  const char* path;
  const char* clean;
};

const CleanCase kCleanCases[] = {
    {"", "/"},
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
    {"a/b", "/a/b"},
    {"../a", "/a"},
};

TEST(CleanPath, Table) {
  for (const CleanCase& c : kCleanCases) {
    EXPECT_EQ(CleanPath(c.path), c.clean) << "path: " << c.path;
    // IsCleanPath agrees with comparing against the clean form.
    EXPECT_EQ(IsCleanPath(c.path), CleanPath(c.path) == c.path) << "path: " << c.path;
    // The clean form is a fixed point.
    EXPECT_TRUE(IsCleanPath(c.clean)) << "clean: " << c.clean;
  }
}

void Record(ResponseWriter& w, const HttpRequest&) { w.WriteHeader(502); }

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
  Router router;
  router.Handle("/", Record);
  for (const RouteCase& c : kRouteCases) {
    Route route = router.Match(c.method, c.target);
    EXPECT_EQ(route.kind, c.kind) << c.method << " " << c.target;
    if (c.kind == Route::kRedirect) {
      EXPECT_EQ(route.location, c.location) << c.target;
    }
  }
}

TEST(Router, LongestPatternWins) {
  Router router;
  router.Handle("/", Record);
  router.Handle("/static/", Record);
  router.Handle("/exact", Record);
  EXPECT_EQ(router.Match("GET", "/static/x.css").handler, 1u);
  EXPECT_EQ(router.Match("GET", "/static").handler, 0u);
  EXPECT_EQ(router.Match("GET", "/exact").handler, 2u);
  EXPECT_EQ(router.Match("GET", "/exact/more").handler, 0u);

  Router narrow;
  narrow.Handle("/only", Record);
  EXPECT_EQ(narrow.Match("GET", "/other").kind, Route::kNotFound);
}

}  // namespace
}  // namespace kelto
