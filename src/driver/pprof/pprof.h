// Run-time diagnostics over HTTP under /debug/pprof/: an index, the command line, the
// process's threads, heap statistics, and a CPU profile where the platform offers one.
#pragma once

#include <memory>
#include <string>

namespace driver {

class ProfilingServer {
 public:
  // Listens on host:port ("" or "0.0.0.0": every interface; port 0: any free port) and serves
  // on a thread of its own. A failure to listen is logged with Errorln; the caller goes on.
  ProfilingServer(const std::string& host, int port);
  ~ProfilingServer();
  ProfilingServer(const ProfilingServer&) = delete;
  ProfilingServer& operator=(const ProfilingServer&) = delete;

  // The port being served; 0 when the server could not listen.
  int Port() const;
  // Ends serving and joins the server thread. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace driver
