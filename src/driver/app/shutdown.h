// The process's stop requests as the driver's programs take them: until the program is ready a
// request ends the process at once (status 0); then the first one is kept for the program's
// wait; a further one during the orderly shutdown ends the process with status 1 unless the
// shutdown finishes within a second.
#pragma once

#include <string>

namespace driver {

// Takes the process's stop requests (SIGINT, SIGTERM; Ctrl-C, Ctrl-Break, console close,
// log-off, shut-down and the service stop on Windows) from now on: call first in main,
// before any thread starts.
void WatchShutdownSignals();

// The program is ready to shut down in order: the first request is kept for
// WaitForShutdownSignal from now on.
void AcceptShutdownSignals();

// Waits for the first stop request and returns its text form ("interrupt", "terminated").
std::string WaitForShutdownSignal();

// The orderly shutdown finished: a next program run in this process may wait again, and a
// request the system ends the process after (console close, service shut-down) may return.
void ShutdownDone();

}  // namespace driver
