// The status listener: /healthz, /metrics, /status and /status.json over HTTP, on a thread of
// its own, apart from the profiling server.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "conn/mq/mq.h"
#include "utils/error.h"

namespace status {

// "host:port" or "[v6]:port" into its parts; port 0 is any free port.
utils::Result<std::pair<std::string, int>> ParseListen(const std::string& listen);

class Server {
 public:
  // Listens on listen ("host:port") and serves; the broker client is asked for its totals at
  // every scrape (may be null). A failure to listen is logged with Errorln; the caller goes on.
  // deliveryLag: how far delivery may lag before /healthz says so (status.deliveryLagSeconds).
  Server(const std::string& listen, std::shared_ptr<mq::MQ> broker,
         std::chrono::seconds deliveryLag = std::chrono::seconds(30));
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port being served; 0 when the server could not listen.
  int Port() const;
  // Ends serving and joins the server thread. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace status
