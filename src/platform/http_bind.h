// Shared by our HTTP listeners (profiling, status).
#pragma once

#include <httplib.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/socket.h"
#include "utils/error.h"

namespace platform {

// Replaces the library's SO_REUSEPORT: a second process on the port must fail, not share it.
inline void BindExclusively(httplib::Server& svr) {
  svr.set_socket_options(
      [](socket_t sock) { SetExclusiveAddress(static_cast<SocketHandle>(sock)); });
}

// Binds host:port, or any free port when port is 0; the bound port, or why it failed.
inline utils::Result<int> BindPort(httplib::Server& svr, const std::string& host, int port) {
  errno = 0;
  int bound = port == 0 ? svr.bind_to_any_port(host) : (svr.bind_to_port(host, port) ? port : -1);
  if (bound > 0) return bound;
  int err = errno;
  return utils::Error(err != 0 ? std::strerror(err) : "bind failed");
}

}  // namespace platform
