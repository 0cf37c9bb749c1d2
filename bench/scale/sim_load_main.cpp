// Loads a simulation file as the driver does at start-up and reports the time it took, the
// peak resident memory while loading and what the loaded simulation keeps.
//   od_sim_load FILE       (od_scale --tags N --write-sim FILE [--listed-sim] writes one)
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "opcda/access/sim/sim_access.h"

namespace {

// VmRSS and VmHWM of this process, in kB.
void Memory(long& rssKb, long& peakKb) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rssKb = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) peakKb = std::atol(line.c_str() + 6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: od_sim_load FILE\n");
    return 2;
  }
  long rss0 = 0, peak0 = 0;
  Memory(rss0, peak0);
  const auto start = std::chrono::steady_clock::now();
  auto sim = opcda::access::sim::SimAccess::New(argv[1]);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!sim) {
    std::fprintf(stderr, "od_sim_load: %s\n", sim.error().Text().c_str());
    return 1;
  }
  long rss = 0, peak = 0;
  Memory(rss, peak);
  std::printf("loaded in %.2f s; RSS %.0f MB after loading, peak %.0f MB (%.0f MB before)\n", s,
              static_cast<double>(rss) / 1024, static_cast<double>(peak) / 1024,
              static_cast<double>(rss0) / 1024);
  return 0;
}
