// The stand-in's local HTTP interface: send requests on the streams and read their results,
// choose the health answer and the report answer, list what was recorded.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "sim.h"
#include "utils/error.h"

namespace httplib {
class Server;
}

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
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace platformsim
