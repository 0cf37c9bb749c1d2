/*
 * Relays bytes between loopback clients and a target port on one background thread that polls
 * every relayed socket. Other threads steer it through a single slot: command() stores the request
 * under mu_, writes a byte to the wake pipe and, except for Stop, waits until run() has acted and
 * set pending_ back to None. The connection lists take no lock of their own because the relay
 * thread alone touches them.
 */
#include "tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/ports.h"

namespace testing_mq {
namespace {

// Loops because send() may take fewer bytes than asked. MSG_NOSIGNAL turns a write to a closed
// peer into an error return instead of a SIGPIPE that would end the process.
bool WriteAll(int fd, const char* p, ssize_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(int targetPort) : target_(targetPort) {
  if (::pipe(wake_) != 0) throw std::runtime_error("pipe");
  listen();
  thread_ = std::thread([this] { run(); });
}

TcpProxy::~TcpProxy() {
  command(Command::Stop);
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TcpProxy::listen() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // port_ is 0 on the first call, so the kernel picks a free port; the number saved below makes a
  // later Restore() bind the same one.
  sockaddr_in addr = testing_support::LoopbackAddress(port_);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    throw std::runtime_error("proxy cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

void TcpProxy::closeAll() {
  // Frozen pairs are open sockets as well, so a cut or a stop ends them with the rest.
  pairs_.insert(pairs_.end(), frozen_.begin(), frozen_.end());
  frozen_.clear();
  for (auto [a, b] : pairs_) {
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
    ::close(a);
    ::close(b);
  }
  pairs_.clear();
}

void TcpProxy::command(Command c) {
  std::unique_lock lk(mu_);
  pending_ = c;
  char b = 1;
  [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
  if (c == Command::Stop) return;
  // Waiting releases mu_, which run() needs before it can read pending_.
  cv_.wait(lk, [this] { return pending_ == Command::None; });
}

void TcpProxy::Cut() { command(Command::Cut); }
void TcpProxy::Freeze() { command(Command::Freeze); }
void TcpProxy::Restore() { command(Command::Restore); }

void TcpProxy::run() {
  char buf[16384];
  while (true) {
    // Rebuilt each round: the wake pipe, the listener if open, then two entries per pair. With the
    // listener open, first is 2 and pair 1 sits at 4 and 5.
    std::vector<pollfd> fds;
    fds.push_back({wake_[0], POLLIN, 0});
    if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
    const std::size_t first = fds.size();
    for (auto [a, b] : pairs_) {
      fds.push_back({a, POLLIN, 0});
      fds.push_back({b, POLLIN, 0});
    }
    ::poll(fds.data(), fds.size(), -1);
    if ((fds[0].revents & POLLIN) != 0) {
      char c;
      [[maybe_unused]] auto n = ::read(wake_[0], &c, 1);
      std::lock_guard lk(mu_);
      switch (pending_) {
        case Command::Stop:
          closeAll();
          if (listenFd_ >= 0) ::close(listenFd_);
          return;
        case Command::Cut:
          closeAll();
          if (listenFd_ >= 0) ::close(listenFd_);
          listenFd_ = -1;
          break;
        case Command::Freeze:
          // Out of the poll set, their bytes stay unread. Nothing moves them back, so Restore()
          // does not thaw them.
          frozen_.insert(frozen_.end(), pairs_.begin(), pairs_.end());
          pairs_.clear();
          break;
        case Command::Restore:
          if (listenFd_ < 0) listen();
          break;
        case Command::None:
          break;
      }
      pending_ = Command::None;
      cv_.notify_all();
      continue;  // the fd set changed
    }
    if (listenFd_ >= 0 && (fds[1].revents & POLLIN) != 0) {
      int a = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (a >= 0) {
        int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = testing_support::LoopbackAddress(target_);
        if (::connect(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          pairs_.emplace_back(a, b);
          accepted_.fetch_add(1);
        } else {
          ::close(a);
          ::close(b);
        }
      }
    }
    std::vector<std::size_t> dead;
    // Only the pairs that were polled: one accepted just now has no entry in fds yet.
    const std::size_t polled = (fds.size() - first) / 2;
    for (std::size_t i = 0; i < polled; ++i) {
      for (int side = 0; side < 2; ++side) {
        const pollfd& p = fds[first + 2 * i + static_cast<std::size_t>(side)];
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        int from = side == 0 ? pairs_[i].first : pairs_[i].second;
        int to = side == 0 ? pairs_[i].second : pairs_[i].first;
        ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n <= 0 || !WriteAll(to, buf, n)) {
          dead.push_back(i);
          // One entry per pair, even if both sides have ended.
          break;
        }
      }
    }
    // Highest index first: with 0 and 2 dead, erasing 2 leaves 0 where it was.
    for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
      auto [a, b] = pairs_[*it];
      ::close(a);
      ::close(b);
      pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(*it));
    }
  }
}

}  // namespace testing_mq
