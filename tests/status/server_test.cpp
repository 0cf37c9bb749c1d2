// The health endpoint stays answerable while many connections sit open sending nothing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "status/server.h"
#include "support/http_client.h"
#include "support/ports.h"

namespace {

// A connection that was opened and then says nothing, or stops halfway through its headers.
int IdleConnection(int port, const char* partial) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a = testing_support::LoopbackAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (*partial != '\0' && ::send(fd, partial, std::strlen(partial), 0) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(StatusServer, HealthAnswersWhileAHundredConnectionsSitIdle) {
  status::Server server("127.0.0.1:0", nullptr);
  ASSERT_GT(server.Port(), 0);
  // Each check opens a connection of its own. The listener's accept queue is short, so idle
  // connections are opened a few at a time, each batch followed by a check: the check is
  // accepted after the batch, so every earlier idle connection is in by then. The old fixed
  // pool of two answered only after the idle connections ahead had used up their read time
  // (minutes here); the deadline is generous next to an answer that comes at once.
  testing_support::HttpClient client(server.Port());
  client.Timeout(std::chrono::seconds(30));
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    const int fd = IdleConnection(server.Port(), i % 2 == 0 ? "" : "GET /healthz HTTP/1.1\r\n");
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
    if (i % 4 != 3) continue;
    auto res = client.Get("/healthz");
    ASSERT_TRUE(res) << "no answer with " << idle.size() << " idle connections: " << client.Error();
    EXPECT_TRUE(res->status == 200 || res->status == 503) << res->status;
  }
  for (int fd : idle) ::close(fd);
  server.Stop();
}

// Slow clients blocked the health check: 300 connections sending a header line a second kept it
// timing out for the whole attack, a connection trickling a byte every 1.5 s was never closed,
// and 2,000 idle connections still blocked it seconds later. Under each the check is answered
// (an attack lasts longer than the client's patience), and the trickler is closed.
TEST(StatusServer, HealthAnswersUnderSlowClients) {
  using namespace std::chrono_literals;
  status::Server server("127.0.0.1:0", nullptr);
  ASSERT_GT(server.Port(), 0);
  auto healthy = [&] {
    testing_support::HttpClient client(server.Port());
    client.Timeout(std::chrono::seconds(3));
    auto res = client.Get("/healthz");
    return res && (res->status == 200 || res->status == 503);
  };
  struct Attack {
    const char* name;
    int connections;
    const char* each;  // sent on every connection every `every`; empty: nothing
    std::chrono::milliseconds every;
  };
  const Attack attacks[] = {
      {"a header line a second", 300, "X-Slow: 1\r\n", 1000ms},
      {"a byte every 1.5 s", 1, "x", 1500ms},
      {"idle", 2000, "", 0ms},
  };
  for (const auto& a : attacks) {
    SCOPED_TRACE(a.name);
    std::vector<int> fds;
    if (*a.each == '\0') {
      // All at once: one by one, each connect would wait out the short accept queue.
      for (int i = 0; i < a.connections; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in addr = testing_support::LoopbackAddress(server.Port());
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fds.push_back(fd);
      }
    } else {
      for (int i = 0; i < a.connections; ++i) {
        const int fd = IdleConnection(server.Port(), "GET /healthz HTTP/1.1\r\n");
        ASSERT_GE(fd, 0) << "connection " << i;
        fds.push_back(fd);
      }
    }
    std::atomic<bool> done{false};
    std::atomic<int> closedByServer{0};
    std::thread feeder([&] {
      if (*a.each == '\0') return;
      std::vector<bool> open(fds.size(), true);
      while (!done) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (open[i] && ::send(fds[i], a.each, std::strlen(a.each), MSG_NOSIGNAL) < 0) {
            open[i] = false;
            ++closedByServer;
          }
        }
        for (auto waited = 0ms; waited < a.every && !done; waited += 50ms) {
          std::this_thread::sleep_for(50ms);
        }
      }
    });
    // At once, and again while the attack goes on.
    for (int check = 0; check < 2; ++check) {
      EXPECT_TRUE(healthy()) << "check " << check;
      std::this_thread::sleep_for(1500ms);
    }
    if (a.connections == 1) {
      // The whole request did not come within its time: the server closed the connection
      // (after its answer to a broken request, if any).
      bool ended = false;
      for (int reads = 0; reads < 100 && !ended; ++reads) {
        pollfd p{fds[0], POLLIN, 0};
        char buf[512];
        if (::poll(&p, 1, 10000) != 1) break;
        ended = ::recv(fds[0], buf, sizeof buf, 0) <= 0;
      }
      EXPECT_TRUE(ended || closedByServer > 0) << "the trickling connection is still open";
    }
    done = true;
    feeder.join();
    for (int fd : fds) ::close(fd);
  }
  server.Stop();
}

}  // namespace
