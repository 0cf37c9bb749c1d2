// Running as a Windows service: the "service" commands that install, remove, start and stop
// it, and the entry the Service Control Manager starts. Elsewhere the commands answer that
// services exist only on Windows.
#pragma once

#include <functional>
#include <optional>

namespace platform {

// The program's own main, run inside the service.
using MainFunction = std::function<int(int argc, char** argv)>;

// "service install [--name NAME] [--config DIR] [flags...]", "service uninstall [--name NAME]",
// "service start [--name NAME]", "service stop [--name NAME]": carries the command out and
// returns the exit status; nullopt when argv holds no service command.
std::optional<int> RunServiceCommand(int argc, char** argv);

// When the Service Control Manager started the program (the command line install wrote), runs
// main as the service and returns its status; nullopt otherwise. Stop and shut-down controls
// arrive as stop requests (stop_signals.h), so the program shuts down as on Ctrl-C.
std::optional<int> RunAsService(int argc, char** argv, const MainFunction& main);

// Ends the process at once with status, running no destructors (other threads may still be
// busy). As a service it first tells the Service Control Manager that the service stopped, so
// a stop before the program could shut down in order is not taken for a crash.
[[noreturn]] void EndProcessNow(int status);

}  // namespace platform
