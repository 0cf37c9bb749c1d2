// The simulation file: YAML describing servers, items and value generators.
#include <cstddef>
#include <cstdint>
#include <string>

#include "opcda/access/sim/sim_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto f = opcda::access::sim::ParseSimFile(std::string(reinterpret_cast<const char*>(data), size),
                                            "fuzz.yaml");
  (void)f;
  return 0;
}
