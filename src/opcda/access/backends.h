// Constructors of the backends, for NewAccess. The com backend lives in access/com/, the da
// backend in access/da/; both are compiled in on Windows only (OD_HAVE_COM_ACCESS,
// OD_HAVE_DA_ACCESS).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "opcda/access/access.h"

namespace opcda::access {

// Simulated servers from a YAML file, re-read when it changes (sim/sim_access.h).
utils::Result<std::shared_ptr<Access>> NewSimBackend(const std::string& simFile);

#ifdef OD_HAVE_COM_ACCESS
// OPC DA Automation over COM. COM must be initialised (multithreaded) by the process.
utils::Result<std::shared_ptr<Access>> NewComAccess(std::chrono::milliseconds updateRate);
#endif

#ifdef OD_HAVE_DA_ACCESS
// OPC DA through the servers' custom interfaces over COM. COM as for NewComAccess.
utils::Result<std::shared_ptr<Access>> NewDaAccess(std::chrono::milliseconds updateRate);
#endif

}  // namespace opcda::access
