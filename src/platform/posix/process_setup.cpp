/*
 * Sets nothing up and undoes nothing, so status() keeps its default value.
 */
#include "platform/process_setup.h"

namespace platform {

ProcessSetup::ProcessSetup() = default;
ProcessSetup::~ProcessSetup() = default;

}  // namespace platform
