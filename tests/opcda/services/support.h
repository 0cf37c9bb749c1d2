// What the driver's tests share: the kit's application, folder and log capture, and a request
// context.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "driver/contracts.h"
#include "logger/logger.h"
#include "support/fake_app.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "utils/context.h"

namespace opcda::services::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

using testing_support::FakeApp;
using testing_support::LogCapture;
using testing_support::TempDir;

// A request context as the platform link makes it.
utils::Context RequestContext();

}  // namespace opcda::services::testing
