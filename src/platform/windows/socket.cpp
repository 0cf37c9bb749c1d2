// Winsock has no pipes to poll: the waker is a UDP socket on loopback connected to itself.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/socket.h"

namespace platform {

namespace {
SOCKET Sock(SocketHandle s) { return static_cast<SOCKET>(s); }
// SOCKET is unsigned, so a missing socket is recognised by this one value and not by its sign.
constexpr SocketHandle kNone = -1;
}  // namespace

void ShutdownSocket(SocketHandle s) { ::shutdown(Sock(s), SD_BOTH); }

bool PeerClosed(SocketHandle s) {
  WSAPOLLFD p{Sock(s), POLLRDNORM, 0};
  if (WSAPoll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLHUP | POLLERR)) != 0) return true;
  // Nothing to read and no error means the connection is still open. Otherwise the peek below
  // tells data from end of stream and leaves the data for the socket's owner; while unread data is
  // queued, the answer is false.
  if ((p.revents & POLLRDNORM) == 0) return false;
  char b;
  // Readable with nothing to read: the peer's end of stream.
  return ::recv(Sock(s), &b, 1, MSG_PEEK) == 0;
}

void SetExclusiveAddress(SocketHandle s) {
  // On Windows SO_REUSEADDR would let another socket take the same port. This option bars that,
  // and it has to be set before bind.
  BOOL yes = TRUE;
  ::setsockopt(Sock(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
}

namespace {
// The system's text for a Winsock error code, in English where the system has it.
std::string SystemText(int code) {
  // FormatMessage allocates the buffer and stores its address here, hence the cast of a pointer to
  // a pointer; LocalFree gives it back.
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT),
      reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n != 0 && text != nullptr ? std::string(text, n) : std::string();
  if (text != nullptr) LocalFree(text);
  // System texts usually end in a full stop and a line break, which would spoil a message built
  // around them.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) {
    out.pop_back();
  }
  // A code without a system text still names itself, as in "Winsock error 10061".
  return out.empty() ? "Winsock error " + std::to_string(code) : out;
}
}  // namespace

utils::Result<SocketHandle> ConnectTcp(const std::string& host, int port,
                                       std::chrono::seconds timeout) {
  WSADATA data;
  // Winsock counts its starts, so each failure path below pairs this one with a WSACleanup.
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return utils::Error("cannot start Winsock");
  addrinfo hint{};
  hint.ai_family = AF_UNSPEC;
  hint.ai_socktype = SOCK_STREAM;
  hint.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hint, &list); rc != 0) {
    WSACleanup();
    return utils::Error("cannot resolve the host name: " + SystemText(rc));
  }
  // Taken after the lookup, so resolving the name does not use up the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string why = "no address";
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) {
      why = SystemText(WSAGetLastError());
      continue;
    }
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // Set before connect, so that connect returns at once and the wait below can be limited. The
    // socket handed out stays non-blocking.
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof one);
    int err = 0;
    if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      err = WSAGetLastError();
      if (err == WSAEWOULDBLOCK) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        WSAPOLLFD p{s, POLLWRNORM, 0};
        // WSAPoll waits without limit on a negative timeout, so a passed deadline is raised to 0.
        const int n = WSAPoll(&p, 1, static_cast<INT>(std::max<std::int64_t>(0, left.count())));
        if (n < 0) {
          err = WSAGetLastError();
        } else if (n == 0) {
          err = WSAETIMEDOUT;
        } else {
          // A finished attempt may have failed. SO_ERROR replaces WSAEWOULDBLOCK in err with 0 or
          // the real reason.
          int len = sizeof err;
          ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
        }
      }
    }
    if (err == 0) {
      ::freeaddrinfo(list);
      // Winsock stays started for the socket's life; the library that takes it closes it.
      return static_cast<SocketHandle>(s);
    }
    ::closesocket(s);
    // Each failed address overwrites the reason, so the caller gets the one from the last address
    // tried.
    why = SystemText(err);
    // The deadline covers all addresses together: with 10 s, one refused after 2 s leaves 8 s for
    // the rest, and a silent one leaves none.
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  ::freeaddrinfo(list);
  WSACleanup();
  return utils::Error(why);
}

utils::Status Waker::Open() {
  WSADATA data;
  // The waker holds a Winsock start of its own, which Close balances. Call Open only on a closed
  // waker, since a second call would overwrite the handle of the first socket.
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return utils::Error("cannot start Winsock");
  SOCKET u = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (u == INVALID_SOCKET) {
    WSACleanup();
    return utils::Error("cannot create a socket");
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays 0, so bind picks a free one and getsockname reads it back for connect. Once
  // connected to its own address, the socket takes datagrams only from itself.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  // Non-blocking mode keeps Wake from stalling on a full buffer and ends the loop in Drain once
  // nothing is queued.
  u_long nonBlocking = 1;
  if (::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(u, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::ioctlsocket(u, FIONBIO, &nonBlocking) != 0) {
    ::closesocket(u);
    WSACleanup();
    return utils::Error("cannot create a loopback socket");
  }
  ::SetHandleInformation(reinterpret_cast<HANDLE>(u), HANDLE_FLAG_INHERIT, 0);
  // Both ends are the same socket, so Close closes only one of them.
  read_ = write_ = static_cast<SocketHandle>(u);
  return {};
}

void Waker::Close() {
  if (read_ != kNone) {
    ::closesocket(Sock(read_));
    WSACleanup();
  }
  // Marks the waker closed, so the destructor or a second Close neither closes the socket nor
  // calls WSACleanup again.
  read_ = write_ = kNone;
}

void Waker::Wake() {
  if (write_ != kNone) {
    char b = 1;
    ::send(Sock(write_), &b, 1, 0);  // full buffer: a wake is pending anyway
  }
}

void Waker::Drain() {
  char buf[64];
  // Each recv takes one datagram, that is one Wake, so the loop runs until all pending wakes are
  // gone.
  while (::recv(Sock(read_), buf, sizeof buf, 0) > 0) {
  }
}

WaitResult WaitReadable(SocketHandle s, Waker& waker, int timeoutMs) {
  WSAPOLLFD fds[2] = {{Sock(s), POLLRDNORM, 0}, {Sock(waker.ReadEnd()), POLLRDNORM, 0}};
  WaitResult r;
  // A timeout and a failed poll give the same answer, with both flags false.
  if (WSAPoll(fds, 2, timeoutMs) <= 0) return r;
  // Errors and hang-ups count as readable, so the caller's next read meets them instead of waiting
  // on.
  r.readable = (fds[0].revents & (POLLRDNORM | POLLERR | POLLHUP)) != 0;
  r.woken = (fds[1].revents & POLLRDNORM) != 0;
  // Several wakes end a single wait; left undrained, they would end the next one at once as well.
  if (r.woken) waker.Drain();
  return r;
}

std::int64_t SocketSend(SocketHandle s, const void* data, std::size_t n) {
  return ::send(Sock(s), static_cast<const char*>(data), static_cast<int>(n), 0);
}

std::int64_t SocketRecv(SocketHandle s, void* data, std::size_t n) {
  return ::recv(Sock(s), static_cast<char*>(data), static_cast<int>(n), 0);
}

void CloseSocket(SocketHandle s) { ::closesocket(Sock(s)); }

bool WaitSocket(SocketHandle s, bool write, int timeoutMs) {
  WSAPOLLFD fd{Sock(s), static_cast<SHORT>(write ? POLLWRNORM : POLLRDNORM), 0};
  return WSAPoll(&fd, 1, timeoutMs) > 0;
}

}  // namespace platform
