// Flags of the Windows test program that tests and stand-ins share.
#pragma once

namespace testflags {

// The run with the low 4 GB of address space reserved (--high-address): local servers are
// started that way too.
bool HighAddress();
void SetHighAddress(bool on);

}  // namespace testflags
