// Puts a test process's memory above 4 GB, as 64-bit Windows does for a program built with
// high-entropy ASLR, so that a pointer or handle cut to 32 bits anywhere fails at once.
#pragma once

#include <string>

namespace highaddress {

// Reserves every free range of address space below 4 GB; returns the bytes reserved. The test
// programs' operator new (high_heap.cpp) calls it before it makes its heap.
unsigned long long ReserveLowRanges();

// Reserves what is still free below 4 GB and uses up the room left there in the heaps that
// began below it (the C library's, the process heap that CoTaskMemAlloc takes from). Call
// first thing in main. `report` says what was done, or why it failed (false).
bool ReserveLowAddressSpace(std::string& report);

// True when new objects and new threads' stacks lie above 4 GB (`report` names the first that
// does not), the guarantee of a high-address run. Blocks of the C library's and the process
// heap are above 4 GB only as far as nothing freed a low block since: `report` says where the
// next of each lies.
bool AllocationsAreHigh(std::string& report);

}  // namespace highaddress
