/*
 * Carries a request's project, group and service over to a new context that long-running work can
 * use.
 */
#include "opcda/services/identity.h"

#include "logger/logger.h"

namespace opcda::services {

CtxValues getCtxValues(const utils::Context& ctx) {
  return CtxValues{logger::FromGroupContext(ctx), logger::FromProjectContext(ctx),
                   logger::FromServiceContext(ctx)};
}

utils::Context SupervisionContext(const utils::Context& ctx) {
  CtxValues v = getCtxValues(ctx);
  // Starting from Background instead of ctx leaves the request's cancellation behind, so only the
  // values set below carry over.
  utils::Context c = utils::Context::Background();
  c = logger::NewProjectContext(c, v.project);
  c = logger::NewGroupContext(c, v.group);
  c = logger::NewModuleContext(c, "启动驱动");
  c = logger::NewServiceContext(c, v.service);
  return c;
}

}  // namespace opcda::services
