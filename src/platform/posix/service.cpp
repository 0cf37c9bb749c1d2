/*
 * Answers service commands with an error and status 2, declines to run as a service, and ends the
 * process on request.
 */
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/service.h"

namespace platform {

std::optional<int> RunServiceCommand(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "service") return std::nullopt;
  std::fprintf(stderr, "services exist only on Windows\n");
  return 2;
}

std::optional<int> RunAsService(int, char**, const MainFunction&) { return std::nullopt; }

void EndProcessNow(int status) {
  // _Exit need not flush stdio buffers, so both streams are written out first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace platform
