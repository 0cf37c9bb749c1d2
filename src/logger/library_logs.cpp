#include "logger/library_logs.h"

#ifdef OD_PLATFORM_LINK
#include <grpc/support/log.h>
#endif

#include <mutex>
#include <string_view>

#include "logger/logger.h"

namespace logger {

namespace {

#ifdef OD_PLATFORM_LINK
void FromGrpc(gpr_log_func_args* args) {
  Level level = Level::Error;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = Level::Debug;
  if (args->severity == GPR_LOG_SEVERITY_INFO) level = Level::Info;
  const std::string_view file = args->file ? args->file : "";
  Default()
      ->WithField("component", "grpc", "source",
                  std::string(file) + ":" + std::to_string(args->line))
      .Write(level, args->message ? args->message : "");
}
#endif

}  // namespace

void RouteLibraryLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef OD_PLATFORM_LINK
    gpr_set_log_function(FromGrpc);
#endif
  });
}

}  // namespace logger
