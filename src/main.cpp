// Entry point: configuration, version line, optional profiling server, the application and
// the OPC DA driver.
#include <iostream>
#include <memory>

#include "conn/mq/broker_client.h"
#include "driver/app/app.h"
#include "driver/app/entry.h"
#include "driver/config/config.h"
#include "driver/pprof/pprof.h"
#include "driver/start/start_file.h"
#include "logger/logger.h"
#include "opcda/services/driver.h"
#include "opcda/services/tool.h"
#include "platform/process_setup.h"
#include "status_sources.h"
#ifdef OD_PLATFORM_LINK
#include "driver/link/platform_client.h"
#endif

namespace {

// Where the start configuration comes from: a file when one is named, else the platform.
utils::Result<driver::LinkFactory> StartSource(const driver::Config& cfg) {
  if (!cfg.StartFile.empty()) {
    // A start file that cannot be read ends the start: there is nothing to run.
    if (auto text = driver::ReadStartFile(cfg.StartFile); !text) {
      return utils::Error("启动配置文件读取错误," + text.error().Text());
    }
    return driver::NewStartFileFactory();
  }
#ifdef OD_PLATFORM_LINK
  return driver::NewClientFactory();
#else
  return utils::Error(
      "this build has no platform link: name a start configuration file with --start");
#endif
}

// "browse" and "servers": answered from the configuration's backend, with neither platform
// nor broker.
int RunTool(const opcda::services::ToolArgs& args) {
  opcda::services::Settings opcda;
  const char* words[] = {"opcda-driver", "--config", args.configDir.c_str()};
  auto loaded = driver::LoadConfig(3, words, {opcda::services::SettingsSection(opcda)});
  if (loaded.exitStatus != 0) return 1;
  return opcda::services::RunTool(args, opcda, std::cout, std::cerr);
}

// The program proper, in a console or as a Windows service.
int Run(int argc, char** argv, const platform::ProcessSetup& setup) {
  // The OPC DA driver's own settings, filled by the loader through the driver's key rows.
  opcda::services::Settings opcda;
  auto loaded = driver::LoadConfig(argc, argv, {opcda::services::SettingsSection(opcda)});
  if (loaded.exitStatus != 0) return loaded.exitStatus;
  driver::Config& cfg = loaded.config;

  logger::Println("版本: ", driver::VERSION);
  if (auto err = setup.status()) logger::Errorln("进程初始化错误,", *err);

  auto source = StartSource(cfg);
  if (!source) {
    std::cerr << source.error().Text() << std::endl;
    return 1;
  }

  std::unique_ptr<driver::ProfilingServer> pprof;
  if (cfg.Pprof) pprof = std::make_unique<driver::ProfilingServer>("", 10004);

  auto app = driver::NewApp(
      {std::move(cfg), mq::NewBrokerClient, std::move(*source), status_sources::All(), {}});
  if (!app) {
    std::cerr << app.error().Text() << std::endl;
    return 1;
  }
  auto drv = opcda::services::NewOpcdaDriver(opcda);
  const int status = (*app)->Start(*drv);
  if (pprof) pprof->Stop();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto tool = opcda::services::ParseToolArgs(argc, argv)) {
    if (!*tool) {
      std::cerr << tool->error().Text() << std::endl;
      return 1;
    }
    return RunTool(**tool);
  }
  return driver::RunProgram(argc, argv, Run);
}
