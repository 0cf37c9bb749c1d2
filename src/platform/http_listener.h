// One HTTP/1.1 listener on a thread of its own, shared by the status page and the profiling
// server: routes go on Handle(), then Bind and Serve; Stop ends serving and joins its threads.
//
// Slow clients cannot starve it: a whole request (line, headers, body) must arrive within
// Limits::request of the connection waiting for it, not only without an idle gap; at most
// Limits::connections are open at once, and when another comes, the open connection that has
// waited longest for its request is closed, so that a quick request (the health check) is
// answered before anything slow. The listener's thread does all socket I/O; the handlers run
// on up to Limits::workers threads of their own, started as answers need them.
//
// Requests with a Content-Length (or chunked) body up to Limits::body; what the listener does
// not serve is answered with its status: 400 (unreadable), 404 (no route), 405 (a route of
// another method), 413 (body too large), 431 (headers too large), 500 (the handler threw), 505
// (not HTTP/1.x).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace platform {

struct HttpRequest {
  std::string method;  // "GET", "POST", ... (HEAD is served as GET without the body)
  std::string path;    // the target up to '?'
  std::string query;   // after '?', as sent
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further fields

  void Redirect(const std::string& location) {
    status = 302;
    headers.emplace_back("Location", location);
  }
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

class HttpListener {
 public:
  struct Limits {
    std::size_t connections = 128;
    std::chrono::milliseconds request{2000};
    std::chrono::milliseconds write{2000};  // for each write of an answer
    std::size_t workers = 4;
    std::size_t body = 1 << 20;
  };

  explicit HttpListener(Limits limits);
  HttpListener() : HttpListener(Limits{}) {}
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Before Serve. path is a whole path, or ends in '*' for every path under the prefix before
  // it; a whole path is matched first, then the longest prefix. A handler that throws answers
  // 500.
  void Handle(const std::string& method, const std::string& path, HttpHandler handler);
  // Binds host:port, or any free port when port is 0; a second process on the port fails
  // instead of sharing it. The bound port, or why it failed.
  utils::Result<int> Bind(const std::string& host, int port);
  // Serves on a thread of its own; onEnded runs there when serving ends other than by Stop.
  utils::Status Serve(std::function<void()> onEnded);
  bool Serving() const;
  // The port being served; 0 when not serving.
  int Port() const;
  // Ends serving and joins the threads: requests being answered are answered first, every
  // wait for a request ends at once. Idempotent.
  void Stop();

  struct Impl;  // shared with the connections being served

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
