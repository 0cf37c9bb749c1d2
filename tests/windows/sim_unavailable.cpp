// The simulation backend is not part of the Windows test build; the factory still links.
#include "opcda/access/backends.h"

namespace opcda::access {

utils::Result<std::shared_ptr<Access>> NewSimBackend(const std::string&) {
  return utils::Error("opcda access \"sim\" is not part of this build");
}

}  // namespace opcda::access
