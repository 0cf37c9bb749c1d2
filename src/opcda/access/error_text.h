// The text of an error code a server or COM gives (OPC DA codes and HRESULTs), for every
// backend: the code as eight hex digits, then the best description to be had, asked in this
// order: the server itself (the automation wrapper's or IOPCCommon's GetErrorString), ours for
// the OPC DA codes, the system's message table, and last "unknown error".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace opcda::access {

// Looks the description of a code up; an empty text when there is none or the lookup failed.
// Must not throw. An empty function looks nothing up.
using CodeLookup = std::function<std::string(std::uint32_t code)>;

// The description alone, without the code, trimmed of line breaks and trailing dots.
std::string ErrorDescription(std::uint32_t code, const CodeLookup& server,
                             const CodeLookup& system);
// "0xC0040007 The item ID is not defined in the server address space".
std::string ErrorText(std::uint32_t code, const CodeLookup& server, const CodeLookup& system);

// Our description of an OPC DA error code (0xC004xxxx and the like); empty for other codes.
std::string_view OpcCodeDescription(std::uint32_t code);

}  // namespace opcda::access
