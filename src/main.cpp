// Entry point: configuration, version line, optional profiling server, the application and
// the OPC DA driver.
#include <csignal>
#include <iostream>
#include <memory>

#include "conn/mq/client.h"
#include "driver/app.h"
#include "driver/client.h"
#include "driver/config.h"
#include "driver/pprof.h"
#include "logger/logger.h"

#ifdef OD_HAVE_SERVICES
#include "opcda/services/driver.h"
#endif

namespace {

#ifndef OD_HAVE_SERVICES
// Answers every request with an error until the OPC DA driver is part of the build.
class UnimplementedDriver final : public driver::Driver {
 public:
  using Any = utils::Result<utils::Any>;
  Any BatchRun(const utils::Context&, driver::App&, const driver::entity::BatchCommand&) override {
    return Missing();
  }
  Any Debug(const utils::Context&, driver::App&, const std::string&) override { return Missing(); }
  Any HttpProxy(const utils::Context&, driver::App&, const std::string&,
                const driver::entity::Header&, const std::string&) override {
    return Missing();
  }
  Any Run(const utils::Context&, driver::App&, const driver::entity::Command&) override {
    return Missing();
  }
  utils::Result<std::string> Schema(const utils::Context&, driver::App&) override {
    return Missing();
  }
  utils::Status Start(const utils::Context&, driver::App&, const std::string&) override {
    return Missing();
  }
  utils::Status Stop(const utils::Context&, driver::App&) override { return Missing(); }
  Any WriteTag(const utils::Context&, driver::App&, const driver::entity::Command&) override {
    return Missing();
  }

 private:
  static utils::Error Missing() { return utils::Error("驱动未实现"); }
};
#endif

std::shared_ptr<driver::Driver> NewDriver() {
#ifdef OD_HAVE_SERVICES
  return opcda::services::NewOpcdaDriver();
#else
  return std::make_shared<UnimplementedDriver>();
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the mask and the application's wait
  // is the only taker of SIGINT and SIGTERM.
  driver::BlockShutdownSignals();
#ifndef _WIN32
  // A peer that closes a socket must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
#endif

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
  auto drv = NewDriver();
  const int status = (*app)->Start(*drv);
  if (pprof) pprof->Stop();
  return status;
}
