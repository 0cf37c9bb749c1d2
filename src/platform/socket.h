// Socket readiness and wake-ups for a thread that waits on one socket of a C library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/error.h"

namespace platform {

// A socket as the C libraries hand it out (int on POSIX, SOCKET on Windows).
using SocketHandle = std::intptr_t;

// Ends every read and write in progress on the socket; they fail at once.
void ShutdownSocket(SocketHandle s);

// The peer closed or reset the connection, seen without reading or waiting.
bool PeerClosed(SocketHandle s);

// Lets the port refuse a second listener instead of sharing it (what our HTTP listeners
// want where the library would reuse the address).
void SetExclusiveAddress(SocketHandle s);

// Opens a TCP connection to host:port as the C libraries' own sockets are: non-blocking, no
// Nagle, keep-alives on, not inherited by child processes. Each address is tried within the
// one timeout; the error is the system's reason ("Connection refused", a name that does not
// resolve, a time-out). The caller hands the socket to a library that closes it.
utils::Result<SocketHandle> ConnectTcp(const std::string& host, int port,
                                       std::chrono::seconds timeout);

// Plain I/O on a socket of ConnectTcp (non-blocking): bytes moved, 0 at the peer's end of the
// stream (reads), -1 on an error or when nothing can move now.
std::int64_t SocketSend(SocketHandle s, const void* data, std::size_t n);
std::int64_t SocketRecv(SocketHandle s, void* data, std::size_t n);
void CloseSocket(SocketHandle s);

// Something another thread sets to end a WaitReadable early.
class Waker {
 public:
  Waker() = default;
  ~Waker() { Close(); }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  utils::Status Open();
  void Close();
  // Safe from any thread while open; wakes one wait now or the next one.
  void Wake();

  // For WaitReadable: the end it watches, and taking every pending wake.
  SocketHandle ReadEnd() const { return read_; }
  void Drain();

 private:
  SocketHandle read_ = -1;
  SocketHandle write_ = -1;
};

struct WaitResult {
  bool readable = false;  // data, end of stream or an error waits on the socket
  bool woken = false;
};

// Waits until s can be read, the waker is set or timeoutMs passes (-1: no limit).
WaitResult WaitReadable(SocketHandle s, Waker& waker, int timeoutMs);

// Waits until s can be read (write: written) or timeoutMs passes; true when it can. An error or
// the peer's end counts as readable, for the read to tell.
bool WaitSocket(SocketHandle s, bool write, int timeoutMs);

}  // namespace platform
