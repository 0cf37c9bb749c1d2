// Shared by our HTTP listeners (profiling, status).
#pragma once

#include <httplib.h>

namespace utils {

// Replaces the library's SO_REUSEPORT: a second process on the port must fail, not share it.
inline void BindExclusively(httplib::Server& svr) {
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
#ifdef _WIN32
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&yes), sizeof yes);
#else
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  });
}

}  // namespace utils
