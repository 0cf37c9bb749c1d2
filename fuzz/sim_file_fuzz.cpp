// The simulation file: YAML describing servers, items and value generators.
#include <cstddef>
#include <cstdint>
#include <string>

#include "opcda/access/sim/sim_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Item ranges make a few bytes into many items: a small limit keeps each input quick.
  auto f = opcda::access::sim::ParseSimFile(std::string(reinterpret_cast<const char*>(data), size),
                                            "fuzz.yaml", 10'000);
  (void)f;
  return 0;
}
