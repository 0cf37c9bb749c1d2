// The identity a request context carries (project, group, service), and the context the
// supervision runs under.
#pragma once

#include <string>

#include "utils/context.h"

namespace opcda::services {

struct CtxValues {
  std::string group;
  std::string project;
  std::string service;
};
// Group, project and service carried by a request context (empty when absent).
CtxValues getCtxValues(const utils::Context& ctx);

// A root context for connection supervision that outlives the request: it carries the
// request's project, group and service and the module "启动驱动".
utils::Context SupervisionContext(const utils::Context& ctx);

}  // namespace opcda::services
