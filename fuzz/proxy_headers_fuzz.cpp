// Headers of a proxied HTTP request as the link decodes them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "driver/link/platform_client_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto h = driver::DecodeHeaders(std::string_view(reinterpret_cast<const char*>(data), size));
  if (h) {
    std::size_t n = 0;
    for (const auto& [name, values] : *h) {
      n += name.size();
      for (const auto& v : values) n += v.size();
    }
    (void)n;
  }
  return 0;
}
