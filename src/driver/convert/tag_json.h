// Reading a tag definition from its JSON object (keys as the platform writes them).
#pragma once

#include "driver/convert/tag.h"
#include "utils/error.h"
#include "utils/json/json.h"

namespace driver::convert {

// Binds "id", "name", "tagValue", "fixed", "mod" and "range" (with its "conditions") into tag.
// Keys match without regard to case, unknown keys are ignored, absent or null keys leave the
// field unchanged. A value of the wrong kind fails with its dotted key path and expected type.
utils::Status BindTag(const utils::json::Json& obj, Tag& tag);

}  // namespace driver::convert
