#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "platform/socket.h"

namespace platform {

namespace {
int Fd(SocketHandle s) { return static_cast<int>(s); }
}  // namespace

void ShutdownSocket(SocketHandle s) { ::shutdown(Fd(s), SHUT_RDWR); }

bool PeerClosed(SocketHandle s) {
  // POLLRDHUP shows that the peer has finished sending even while unread data is still queued. The
  // zero timeout makes this a snapshot.
  pollfd p{Fd(s), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void SetExclusiveAddress(SocketHandle s) {
  // Without SO_REUSEPORT a second listener fails; SO_REUSEADDR only allows a quick restart.
  int yes = 1;
  ::setsockopt(Fd(s), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

utils::Result<SocketHandle> ConnectTcp(const std::string& host, int port,
                                       std::chrono::seconds timeout) {
  addrinfo hint{};
  hint.ai_family = AF_UNSPEC;
  hint.ai_socktype = SOCK_STREAM;
  hint.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hint, &list); rc != 0) {
    return utils::Error(std::string("cannot resolve the host name: ") + ::gai_strerror(rc));
  }
  // The clock starts once the name is resolved, so the lookup does not count towards the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string why = "no address";
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    int err = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    // Either error leaves the connection attempt running in the background. An interrupted poll
    // also puts EINTR into err and comes round again with the time left worked out anew.
    while (err == EINPROGRESS || err == EINTR) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      // A negative timeout would make poll wait without limit, so a passed deadline becomes 0.
      const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
      if (n < 0) {
        err = errno;
      } else if (n == 0) {
        err = ETIMEDOUT;
      } else {
        // Writable only means that the attempt has ended. SO_ERROR overwrites err with 0 or the
        // reason, which ends the loop.
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err == 0) {
      ::freeaddrinfo(list);
      return static_cast<SocketHandle>(fd);
    }
    ::close(fd);
    why = std::strerror(err);
    // All addresses share one deadline: with 10 s, a refusal after 2 s leaves 8 s for the next,
    // while a silent address uses up everything.
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  ::freeaddrinfo(list);
  return utils::Error(why);
}

utils::Status Waker::Open() {
  int fds[2];
  if (::pipe(fds) != 0) return utils::Error("cannot create a pipe");
  // Non-blocking ends keep Wake from stalling on a full pipe and let the loop in Drain stop at an
  // empty one.
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  read_ = fds[0];
  write_ = fds[1];
  return {};
}

void Waker::Close() {
  // Resetting to -1 makes a repeated Close harmless, as when the destructor follows an explicit
  // one.
  for (SocketHandle* fd : {&read_, &write_}) {
    if (*fd >= 0) ::close(Fd(*fd));
    *fd = -1;
  }
}

void Waker::Wake() {
  if (write_ >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(Fd(write_), &b, 1);  // full pipe: a wake is pending anyway
  }
}

void Waker::Drain() {
  char buf[64];
  while (::read(Fd(read_), buf, sizeof buf) > 0) {
  }
}

WaitResult WaitReadable(SocketHandle s, Waker& waker, int timeoutMs) {
  pollfd fds[2] = {{Fd(s), POLLIN, 0}, {Fd(waker.ReadEnd()), POLLIN, 0}};
  WaitResult r;
  // A timeout and a failed poll, EINTR included, look alike to the caller: both flags stay false.
  if (::poll(fds, 2, timeoutMs) <= 0) return r;
  r.readable = (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
  r.woken = (fds[1].revents & POLLIN) != 0;
  if (r.woken) waker.Drain();
  return r;
}

std::int64_t SocketSend(SocketHandle s, const void* data, std::size_t n) {
  return ::send(Fd(s), data, n, MSG_NOSIGNAL);
}

std::int64_t SocketRecv(SocketHandle s, void* data, std::size_t n) {
  return ::recv(Fd(s), data, n, 0);
}

void CloseSocket(SocketHandle s) { ::close(Fd(s)); }

bool WaitSocket(SocketHandle s, bool write, int timeoutMs) {
  pollfd fd{Fd(s), static_cast<short>(write ? POLLOUT : POLLIN), 0};
  int n = 0;
  do {
    n = ::poll(&fd, 1, timeoutMs);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

}  // namespace platform
