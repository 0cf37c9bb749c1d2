// The health endpoint stays answerable while many connections sit open sending nothing.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "status/server.h"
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
  httplib::Client client("127.0.0.1", server.Port());
  client.set_connection_timeout(30);
  client.set_read_timeout(30);
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    const int fd = IdleConnection(server.Port(), i % 2 == 0 ? "" : "GET /healthz HTTP/1.1\r\n");
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
    if (i % 4 != 3) continue;
    auto res = client.Get("/healthz");
    ASSERT_TRUE(res) << "no answer with " << idle.size()
                     << " idle connections: " << httplib::to_string(res.error());
    EXPECT_TRUE(res->status == 200 || res->status == 503) << res->status;
  }
  for (int fd : idle) ::close(fd);
  server.Stop();
}

}  // namespace
