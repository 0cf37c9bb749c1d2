// JSON encoding of arbitrary values: every kind an Any can hold, nested, with any bits in the
// numbers and any bytes in the strings. What the encoder accepts must read back as JSON.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utils/any.h"
#include "utils/json/json.h"

namespace {

template <class T>
T Bits(FuzzedDataProvider& in) {
  T v{};
  auto raw = in.ConsumeBytes<std::uint8_t>(sizeof(T));
  if (!raw.empty()) std::memcpy(&v, raw.data(), raw.size());
  return v;
}

utils::Any Build(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange<int>(0, 16)) {
    case 0:
      return utils::Any();
    case 1:
      return utils::Any(in.ConsumeBool());
    case 2:
      return utils::Any(in.ConsumeIntegral<std::int8_t>());
    case 3:
      return utils::Any(in.ConsumeIntegral<std::int16_t>());
    case 4:
      return utils::Any(in.ConsumeIntegral<std::int32_t>());
    case 5:
      return utils::Any(in.ConsumeIntegral<std::int64_t>());
    case 6:
      return utils::Any(in.ConsumeIntegral<std::uint8_t>());
    case 7:
      return utils::Any(in.ConsumeIntegral<std::uint16_t>());
    case 8:
      return utils::Any(in.ConsumeIntegral<std::uint32_t>());
    case 9:
      return utils::Any(in.ConsumeIntegral<std::uint64_t>());
    case 10:
      return utils::Any(Bits<float>(in));
    case 11:
      return utils::Any(Bits<double>(in));
    case 12:
      return utils::Any(in.ConsumeRandomLengthString(64));
    case 13:
      return utils::Any(in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 64)));
    case 14:
      return utils::Any(utils::DateTime{std::chrono::sys_time<std::chrono::nanoseconds>(
          std::chrono::nanoseconds(in.ConsumeIntegral<std::int64_t>()))});
    case 15: {
      utils::AnyList l;
      if (depth < 8) {
        const int n = in.ConsumeIntegralInRange(0, 6);
        for (int i = 0; i < n; ++i) l.push_back(Build(in, depth + 1));
      }
      return utils::Any(std::move(l));
    }
    default: {
      utils::AnyMap m;
      if (depth < 8) {
        const int n = in.ConsumeIntegralInRange(0, 6);
        for (int i = 0; i < n; ++i) {
          std::string k = in.ConsumeRandomLengthString(16);
          m.insert_or_assign(std::move(k), Build(in, depth + 1));
        }
      }
      return utils::Any(std::move(m));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const utils::Any v = Build(in, 0);
  auto text = utils::json::Encode(v);
  if (text && !utils::json::Parse(*text)) std::abort();  // encoded text that is not JSON
  (void)utils::ToText(v);
  return 0;
}
