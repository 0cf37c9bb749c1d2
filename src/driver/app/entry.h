// What every program of the driver does before its own work, in this order: a "service"
// command (install, uninstall, start, stop) is carried out and ends the program; the stop
// requests are taken (before any thread exists, so no library's thread takes them first); the
// process is set up (COM on Windows); then the program's main runs, as a Windows service when
// the Service Control Manager started it, else in the console.
#pragma once

#include <functional>

#include "platform/process_setup.h"

namespace driver {

using ProgramMain = std::function<int(int argc, char** argv, const platform::ProcessSetup& setup)>;

// Returns the exit status for main to return.
int RunProgram(int argc, char** argv, const ProgramMain& main);

}  // namespace driver
