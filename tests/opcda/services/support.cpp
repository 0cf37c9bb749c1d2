#include "support.h"

namespace opcda::services::testing {

utils::Context RequestContext() {
  utils::Context c = utils::Context::Background();
  c = logger::NewProjectContext(c, "p1");
  c = logger::NewGroupContext(c, "g1");
  c = logger::NewServiceContext(c, "svc1");
  c = logger::NewModuleContext(c, "request");
  return c;
}

}  // namespace opcda::services::testing
