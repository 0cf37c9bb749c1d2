#include "opcda/access/access.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <iterator>

#include "opcda/access/backends.h"
#include "platform/os.h"

namespace opcda::access {

utils::Error TryConnectError(const std::vector<std::string>& reasons) {
  return utils::Error(fmt::format("{}{}", kTryConnectPrefix, fmt::join(reasons, "; ")));
}

std::string ConnectionFailed(std::uint32_t code, std::string_view description) {
  return fmt::format("{}0x{:08X} {}", kConnectionFailedPrefix, code, description);
}

utils::Error AddTagError(std::string_view itemId, std::string_view reason) {
  return utils::Error(fmt::format("failed to add tag {}: {}", itemId, reason));
}

utils::Result<BrowseResult> Connection::Browse(const utils::Context& /*ctx*/,
                                               const BrowseRequest& /*request*/) {
  return utils::Error("this backend cannot browse a server");
}

utils::Result<std::vector<ServerInfo>> Access::Servers(const utils::Context& /*ctx*/,
                                                       const std::string& /*host*/) {
  return utils::Error("this backend cannot list servers");
}

std::string QualityName(std::uint16_t q) {
  if (IsGoodQuality(q)) return fmt::format("good 0x{:04X}", q);
  // Neither good nor bad covers two classes, so 0x40 and 0x80 both come out as uncertain.
  if (!IsBadQuality(q)) return fmt::format("uncertain 0x{:04X}", q);
  static constexpr const char* kBadSub[] = {
      "bad",
      "bad (config error)",
      "bad (not connected)",
      "bad (device failure)",
      "bad (sensor failure)",
      "bad (last known value)",
      "bad (comm failure)",
      "bad (out of service)",
      "bad (waiting for initial data)",
  };
  // Bits 2 to 5 pick the name: 0x18 gives 6, the comm failure. Values 9 to 15 have no entry and
  // read as plain bad.
  const unsigned sub = (q & 0x3C) >> 2;
  return fmt::format("{} 0x{:04X}", sub < std::size(kBadSub) ? kBadSub[sub] : "bad", q);
}

ReadResult Connection::ReadAll(const utils::Context& ctx) {
  ReadStates states;
  ReadInto(ctx, states);
  const std::vector<std::string> ids = ReadIds();
  ReadResult out;
  out.reserve(states.size());
  // Stops at the shorter list, since a read that ended early has fewer states than ids.
  for (std::size_t i = 0; i < states.size() && i < ids.size(); ++i) {
    out.emplace(ids[i], std::move(states[i]));
  }
  return out;
}

std::string DefaultBackend() { return platform::kWindows ? "da" : "sim"; }

utils::Result<std::shared_ptr<Access>> NewAccess(const Options& opts) {
  const std::string backend = opts.backend.empty() ? DefaultBackend() : opts.backend;
  if (backend == "sim") return NewSimBackend(opts.simFile);
  if (backend == "com") {
#ifdef OD_HAVE_COM_ACCESS
    return NewComAccess(opts.updateRate);
#else
    return utils::Error("opcda access \"com\" is not available in this build");
#endif
  }
  if (backend == "da") {
#ifdef OD_HAVE_DA_ACCESS
    return NewDaAccess(opts.updateRate);
#else
    return utils::Error("opcda access \"da\" is not available in this build");
#endif
  }
  return utils::Error(fmt::format("unknown opcda access \"{}\" (want da, com or sim)", backend));
}

}  // namespace opcda::access
