// The start configuration as the link reads it before the driver sees it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "driver/link/platform_client_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto inst = driver::DecodeInstance(std::string_view(reinterpret_cast<const char*>(data), size));
  if (inst) {
    // Walk what was decoded so a bad length or dangling view would show.
    std::size_t n = inst->ID.size() + inst->GroupId.size();
    for (const auto& t : inst->Tables) {
      n += t.ID.size();
      for (const auto& d : t.Devices) n += d.ID.size();
    }
    (void)n;
  }
  return 0;
}
