// What the page server answers a request target with: the page, a redirect
// of a path that is not in clean form to its clean form, or 400 for a target
// that cannot be served.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace kelto {

// The request the page is rendered for, once, when the server starts.
struct HttpRequest {
  std::string_view method;
  std::string_view target;
  std::string_view path;  // the target's path, without the query
};

// Collects a handler's answer: its status and body. The server adds the
// framing headers and, when the body is not empty, a sniffed Content-Type.
class ResponseWriter {
 public:
  // Sets the status; 200 when never called.
  void WriteHeader(int status) { status_ = status; }
  // Makes `bytes` the body. They must stay unchanged as long as the server
  // serves (a page held in a global): the answer refers to them rather than
  // holding a copy, so that a page of any size is held once.
  void Write(std::string_view bytes) { body_ = bytes; }

  int status() const { return status_; }
  std::string_view body() const { return body_; }

 private:
  int status_ = 200;
  std::string_view body_;
};

using HttpHandler = std::function<void(ResponseWriter&, const HttpRequest&)>;

// What the router decided for one request.
struct Route {
  enum Kind {
    kHandler,     // the handler's answer
    kRedirect,    // 301 to `location`
    kBadRequest,  // the request target cannot be served
  };
  Kind kind = kBadRequest;
  std::string location;
};

// The server renders the one handler once, when it starts, for a GET of
// "/", and replays that answer for every request routed to it: the handler
// must not depend on the request.
//
// Request targets: origin form ("/path?query"); absolute form
// ("http://host/path?query"), of which the path is used (an empty path is
// "/"); "*" only with OPTIONS, which is routed as "/". Anything else, an
// authority-form target among them, is a bad request.
//
// Immutable: Match may be called from any number of threads.
class Router {
 public:
  // Every path that is in clean form is routed to `handler`.
  explicit Router(HttpHandler handler) : handler_(std::move(handler)) {}

  // Where a request with this method and target goes. A path not in clean
  // form (one slash between segments, no "." or ".." segment; a trailing
  // slash kept; percent-encoded dots are data) is redirected to its clean
  // form with the query kept, in which every byte a URI may not hold raw, or
  // a browser would take for a path separator (a backslash), is
  // percent-encoded.
  Route Match(std::string_view method, std::string_view target) const;

  const HttpHandler& handler() const { return handler_; }

 private:
  HttpHandler handler_;
};

}  // namespace kelto
