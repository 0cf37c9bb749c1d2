// Loopback ports for tests.
#pragma once

namespace testing_support {

// A loopback port nothing listens on when this returns.
int FreePort();
// Something accepts connections on the loopback port.
bool PortOpen(int port);

}  // namespace testing_support
