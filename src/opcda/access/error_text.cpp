#include "opcda/access/error_text.h"

#include <fmt/format.h>

#include <utility>

namespace opcda::access {

namespace {

// Servers end their texts with line breaks and dots as message tables do.
std::string Tidy(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' ||
                        s.back() == '\t' || s.back() == '.' || s.back() == '\0')) {
    s.pop_back();
  }
  std::size_t from = 0;
  while (from < s.size() &&
         (s[from] == ' ' || s[from] == '\t' || s[from] == '\r' || s[from] == '\n')) {
    ++from;
  }
  s.erase(0, from);
  return s;
}

std::string Ask(const CodeLookup& lookup, std::uint32_t code) {
  if (!lookup) return {};
  try {
    return Tidy(lookup(code));
  } catch (...) {
    return {};
  }
}

}  // namespace

std::string_view OpcCodeDescription(std::uint32_t code) {
  static constexpr std::pair<std::uint32_t, std::string_view> kKnown[] = {
      {0xC0040001, "The server handle is not valid"},
      {0xC0040004, "The item cannot be converted to the requested type"},
      {0xC0040005, "The requested data type is not supported by the server"},
      {0xC0040006, "The item's access rights do not allow the operation"},
      {0xC0040007, "The item ID is not defined in the server address space"},
      {0xC0040008, "The item ID does not conform to the server's syntax"},
      {0xC0040009, "The filter string is not valid"},
      {0xC004000A, "The item's access path is not known to the server"},
      {0xC004000B, "The value was out of range"},
      {0xC004000C, "The name is already in use"},
      {0x0004000E, "The value was clamped to the item's range"},
      {0x0004000F, "The operation is not supported by the item"},
  };
  for (const auto& [known, text] : kKnown) {
    if (known == code) return text;
  }
  return {};
}

std::string ErrorDescription(std::uint32_t code, const CodeLookup& server,
                             const CodeLookup& system) {
  if (std::string s = Ask(server, code); !s.empty()) return s;
  if (auto ours = OpcCodeDescription(code); !ours.empty()) return std::string(ours);
  if (std::string s = Ask(system, code); !s.empty()) return s;
  return "unknown error";
}

std::string ErrorText(std::uint32_t code, const CodeLookup& server, const CodeLookup& system) {
  return fmt::format("0x{:08X} {}", code, ErrorDescription(code, server, system));
}

}  // namespace opcda::access
