#include "driver/app/entry.h"

#include "driver/app/shutdown.h"
#include "platform/service.h"

namespace driver {

int RunProgram(int argc, char** argv, const ProgramMain& main) {
  if (auto status = platform::RunServiceCommand(argc, argv)) return *status;
  WatchShutdownSignals();
  const platform::ProcessSetup setup;
  const auto run = [&](int n, char** words) { return main(n, words, setup); };
  if (auto status = platform::RunAsService(argc, argv, run)) return *status;
  return main(argc, argv, setup);
}

}  // namespace driver
