// Entry point: configuration, version line, optional profiling server, the application and
// the OPC DA driver.
#include <iostream>
#include <memory>

#include "conn/mq/client.h"
#include "driver/app.h"
#include "driver/client.h"
#include "driver/config.h"
#include "driver/pprof.h"
#include "logger/logger.h"

#include "opcda/services/driver.h"

int main(int argc, char** argv) {
  // Before any thread exists, so no thread of a library takes the stop requests first.
  driver::WatchShutdownSignals();

  auto loaded = driver::LoadConfig(argc, argv);
  if (loaded.exitStatus != 0) return loaded.exitStatus;

  logger::Println("版本: ", driver::VERSION);

  std::unique_ptr<driver::ProfilingServer> pprof;
  if (driver::GetBool("pprof")) pprof = std::make_unique<driver::ProfilingServer>("", 10004);

  auto app = driver::NewApp({mq::NewMQ, driver::NewClientFactory(), {}});
  if (!app) {
    std::cerr << app.error().Text() << std::endl;
    return 1;
  }
  auto drv = opcda::services::NewOpcdaDriver();
  const int status = (*app)->Start(*drv);
  if (pprof) pprof->Stop();
  return status;
}
