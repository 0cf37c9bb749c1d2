// The listener's HTTP as clients send it, byte for byte, and its limits on slow clients.
#include "platform/http_listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support/ports.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = testing_support::LoopbackAddress(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool Send(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Everything the server sends until it closes the connection, or until `limit` passes.
std::string ReadToClose(int fd, std::chrono::milliseconds limit = 5000ms) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
      return got + "<open>";
    }
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Exchange(int port, const std::string& bytes) {
  const int fd = Connect(port);
  if (fd < 0) return "<no connection>";
  std::string got = Send(fd, bytes) ? ReadToClose(fd) : "<not sent>";
  ::close(fd);
  return got;
}

// Echoes what the handler was given.
void Echo(const platform::HttpRequest& req, platform::HttpResponse& res) {
  res.body = req.method + " " + req.path + " [" + req.query + "] [" + req.body + "]";
}

class Listener : public ::testing::Test {
 protected:
  void Start(platform::HttpListener::Limits limits = {}) {
    listener_ = std::make_unique<platform::HttpListener>(limits);
    listener_->Handle("GET", "/echo", Echo);
    listener_->Handle("POST", "/echo", Echo);
    listener_->Handle("GET", "/tree/*", [](const auto&, auto& res) { res.body = "tree"; });
    listener_->Handle("GET", "/tree/deep/*", [](const auto&, auto& res) { res.body = "deep"; });
    listener_->Handle("GET", "/tree/leaf", [](const auto&, auto& res) { res.body = "leaf"; });
    listener_->Handle("GET", "/throws",
                      [](const auto&, auto&) -> void { throw std::runtime_error("it broke"); });
    listener_->Handle("GET", "/moved", [](const auto&, auto& res) { res.Redirect("/echo"); });
    listener_->Handle("GET", "/slow", [this](const auto&, auto& res) {
      slowStarted_ = true;
      std::this_thread::sleep_for(500ms);
      res.body = "slow";
    });
    auto bound = listener_->Bind("127.0.0.1", 0);
    ASSERT_TRUE(bound.ok()) << bound.error().Text();
    port_ = *bound;
    ASSERT_FALSE(listener_->Serve(nullptr));
    ASSERT_EQ(listener_->Port(), port_);
  }

  std::unique_ptr<platform::HttpListener> listener_;
  int port_ = 0;
  std::atomic<bool> slowStarted_{false};
};

TEST_F(Listener, AnswersWhatItServesAndRefusesTheRest) {
  Start();
  struct Case {
    const char* name;
    std::string request;
    const char* statusLine;
    std::string bodyEnd;  // what the answer ends with
  };
  const std::string close = "Host: x\r\nConnection: close\r\n";
  const Case cases[] = {
      {"get with a query", "GET /echo?a=1&b HTTP/1.1\r\n" + close + "\r\n", "HTTP/1.1 200 OK",
       "\r\n\r\nGET /echo [a=1&b] []"},
      {"post with a length", "POST /echo HTTP/1.1\r\n" + close + "Content-Length: 5\r\n\r\nabcde",
       "HTTP/1.1 200 OK", "POST /echo [] [abcde]"},
      {"post chunked",
       "POST /echo HTTP/1.1\r\n" + close +
           "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK", "POST /echo [] [abcde]"},
      {"HTTP/1.0 closes after its answer", "GET /echo HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK",
       "GET /echo [] []"},
      {"head: the length of the get, no body", "HEAD /echo HTTP/1.1\r\n" + close + "\r\n",
       "HTTP/1.1 200 OK", "Content-Length: 16\r\n\r\n"},
      {"whole path before prefix", "GET /tree/leaf HTTP/1.1\r\n" + close + "\r\n",
       "HTTP/1.1 200 OK", "leaf"},
      {"longest prefix", "GET /tree/deep/x HTTP/1.1\r\n" + close + "\r\n", "HTTP/1.1 200 OK",
       "deep"},
      {"prefix", "GET /tree/other HTTP/1.1\r\n" + close + "\r\n", "HTTP/1.1 200 OK", "tree"},
      {"redirect", "GET /moved HTTP/1.1\r\n" + close + "\r\n", "HTTP/1.1 302 Found", "\r\n\r\n"},
      {"no route", "GET /nothing HTTP/1.1\r\n" + close + "\r\n", "HTTP/1.1 404 Not Found",
       "not found\n"},
      {"a route of another method", "DELETE /echo HTTP/1.1\r\n" + close + "\r\n",
       "HTTP/1.1 405 Method Not Allowed", "method not allowed\n"},
      {"handler throws", "GET /throws HTTP/1.1\r\n" + close + "\r\n",
       "HTTP/1.1 500 Internal Server Error", "it broke\n"},
      {"body over the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\nabc",
       "HTTP/1.1 413 Payload Too Large", "request too large\n"},
      {"headers over the limit",
       "GET /echo HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "request too large\n"},
      {"not HTTP/1.x", "GET /echo HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported",
       "HTTP/1.x only\n"},
      {"unreadable", "hello there\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request\n"},
      {"bad length", "POST /echo HTTP/1.1\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "bad request\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Exchange(port_, c.request);
    EXPECT_THAT(got, StartsWith(std::string(c.statusLine) + "\r\n"));
    EXPECT_THAT(got, EndsWith(c.bodyEnd));  // and closed: no "<open>"
  }
  EXPECT_THAT(Exchange(port_, "GET /moved HTTP/1.1\r\n" + close + "\r\n"),
              HasSubstr("\r\nLocation: /echo\r\n"));
  EXPECT_THAT(Exchange(port_, "GET /echo HTTP/1.1\r\n" + close + "\r\n"),
              HasSubstr("\r\nContent-Type: text/plain; charset=utf-8\r\n"));
}

TEST_F(Listener, KeepsTheConnectionForRequestsSentTogether) {
  Start();
  const std::string got = Exchange(port_,
                                   "GET /echo?1 HTTP/1.1\r\nHost: x\r\n\r\n"
                                   "POST /echo?2 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"
                                   "GET /echo?3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto first = got.find("GET /echo [1] []");
  const auto second = got.find("POST /echo [2] [hi]");
  const auto third = got.find("GET /echo [3] []");
  ASSERT_NE(first, std::string::npos) << got;
  ASSERT_NE(second, std::string::npos) << got;
  ASSERT_NE(third, std::string::npos) << got;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_THAT(got, EndsWith("[3] []"));
}

// A client trickling its request without ever pausing long is closed once the whole request
// took longer than the limit; an idle-gap time-out would keep it forever.
TEST_F(Listener, ClosesARequestThatTricklesPastItsTime) {
  platform::HttpListener::Limits limits;
  limits.request = 300ms;
  Start(limits);
  const int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Send(fd, "GET /echo HTTP/1.1\r\n"));
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < 10s) {
    closed = !Send(fd, "X-Slow: 1\r\n");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) == 1) {
      char buf[256];
      closed = closed || ::recv(fd, buf, sizeof buf, 0) <= 0;
    }
  }
  EXPECT_TRUE(closed) << "still open after 10 s of trickling";
  ::close(fd);
}

// At the bound, a new connection closes the one that has waited longest for its request,
// never one whose answer is being made.
TEST_F(Listener, ANewConnectionClosesTheLongestWaiting) {
  platform::HttpListener::Limits limits;
  limits.connections = 3;
  limits.request = 60s;
  Start(limits);
  const int busy = Connect(port_);
  ASSERT_TRUE(Send(busy, "GET /slow HTTP/1.1\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(testing_support::PollUntil([&] { return slowStarted_.load(); }, 10s, 5ms));
  const int oldest = Connect(port_);
  std::this_thread::sleep_for(100ms);  // accepted before the next
  const int idle = Connect(port_);
  std::this_thread::sleep_for(100ms);
  EXPECT_THAT(Exchange(port_, "GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n"),
              EndsWith("GET /echo [] []"));
  EXPECT_EQ(ReadToClose(oldest), "");
  EXPECT_EQ(ReadToClose(idle, 200ms), "<open>");
  EXPECT_THAT(ReadToClose(busy), EndsWith("slow"));
  for (int fd : {busy, oldest, idle}) ::close(fd);
}

// Stop answers what is being answered, ends every wait for a request at once, and joins.
TEST_F(Listener, StopFinishesAnswersAndClosesWaits) {
  platform::HttpListener::Limits limits;
  limits.request = 60s;
  Start(limits);
  const int idle = Connect(port_);
  const int busy = Connect(port_);
  ASSERT_TRUE(Send(busy, "GET /slow HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(testing_support::PollUntil([&] { return slowStarted_.load(); }, 10s, 5ms));
  listener_->Stop();
  EXPECT_EQ(listener_->Port(), 0);
  EXPECT_FALSE(listener_->Serving());
  const std::string answer = ReadToClose(busy);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(answer, EndsWith("slow"));
  EXPECT_EQ(ReadToClose(idle), "");
  EXPECT_LT(Connect(port_), 0) << "still accepting";
  listener_->Stop();  // idempotent
  for (int fd : {busy, idle}) ::close(fd);
}

TEST(HttpListenerBind, ASecondListenerOnThePortFails) {
  platform::HttpListener first;
  auto port = first.Bind("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  platform::HttpListener second;
  auto again = second.Bind("127.0.0.1", *port);
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error().Text(), HasSubstr("in use"));
  EXPECT_TRUE(second.Serve(nullptr).has_value()) << "served without a bound port";
  EXPECT_FALSE(second.Bind("no-such-host.invalid", 0).ok());
}

}  // namespace
