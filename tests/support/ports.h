// Loopback ports for tests.
#pragma once

#include <netinet/in.h>

namespace testing_support {

// The IPv4 loopback address with the port (0: any, for bind).
sockaddr_in LoopbackAddress(int port);
// A loopback port nothing listens on when this returns.
int FreePort();
// Something accepts connections on the loopback port.
bool PortOpen(int port);

}  // namespace testing_support
