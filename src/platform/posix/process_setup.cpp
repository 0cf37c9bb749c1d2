#include "platform/process_setup.h"

#include <malloc.h>

#include <cstdlib>

namespace platform {

namespace {

// glibc gives a thread that finds the heap's arenas busy an arena of its own, up to eight per
// core, and each arena keeps what was freed in it: with the program's forty-odd threads, most
// of them allocating now and then, that is tens of megabytes held for nothing. Four arenas
// hold the same allocations in about 10 MB less at 100,000 tags (bench/scale), at no CPU cost
// measured there; two saved 5 MB more but cost a little.
constexpr int kMallocArenas = 4;

}  // namespace

ProcessSetup::ProcessSetup() {
#ifdef M_ARENA_MAX
  // The user's MALLOC_ARENA_MAX, which glibc has read already, stands.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, kMallocArenas);
#endif
}
ProcessSetup::~ProcessSetup() = default;

}  // namespace platform
