// How many cores gRPC sees. The library sizes its event engine's thread pool (2 to 32 threads),
// its executors and timer shards from gpr_cpu_num_cores, read once from the machine, with no
// setting to bound it; the driver's few streams to one service need none of that. The program
// defines both CPU functions of <grpc/support/cpu.h> itself, so that an ELF executable's
// definitions are the ones the library calls. Kept consistent: gRPC indexes per-CPU shards by
// gpr_cpu_current_cpu, which must stay below gpr_cpu_num_cores. Linked into the program only,
// and not on Windows, where the libraries are linked statically.
#include <grpc/support/cpu.h>

#include <cstdint>
#include <functional>
#include <thread>

namespace {

constexpr unsigned kGrpcCores = 2;

}  // namespace

extern "C" unsigned gpr_cpu_num_cores(void) { return kGrpcCores; }

// The same index for a thread every time, so that it keeps to its shard as on one CPU (the
// identity's low bits are alike, hence the mixing).
extern "C" unsigned gpr_cpu_current_cpu(void) {
  const std::uint64_t h = std::hash<std::thread::id>{}(std::this_thread::get_id());
  return static_cast<unsigned>(((h * 0x9E3779B97F4A7C15ULL) >> 32) % kGrpcCores);
}
