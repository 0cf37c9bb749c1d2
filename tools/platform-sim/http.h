// The stand-in's local HTTP interface: send requests on the streams and read their results,
// choose the health answer and the report answer, list what was recorded.
#pragma once

#include <string>

#include "platform/http_listener.h"
#include "sim.h"
#include "utils/error.h"

namespace platformsim {

class HttpFront {
 public:
  explicit HttpFront(Sim& sim);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Listens on host:port (port 0 picks a free one) and returns the port. Loopback hosts only:
  // the interface has no authentication.
  utils::Result<int> Start(const std::string& address);
  void Stop();

  // The endpoints, for --help and GET /.
  static std::string Help();

 private:
  void routes();

  Sim& sim_;
  platform::HttpListener server_;
};

}  // namespace platformsim
