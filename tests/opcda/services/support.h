// What the driver's tests share: the kit's application and folder, a log capture and a request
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
#include "utils/context.h"

namespace opcda::services::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

using testing_support::FakeApp;
using testing_support::TempDir;

// Makes the default logger write JSON records at debug level to a file and reads them back.
class LogCapture {
 public:
  explicit LogCapture(const TempDir& dir);
  std::vector<Json> Records() const;
  std::vector<Json> WithMsg(const std::string& msg) const;
  std::vector<std::string> Messages() const;
  // Polls the file until pred holds for the records, or the timeout passes.
  bool WaitUntil(const std::function<bool(const std::vector<Json>&)>& pred,
                 std::chrono::milliseconds timeout = 10s) const;
  bool WaitMsg(const std::string& msg, std::size_t n = 1,
               std::chrono::milliseconds timeout = 10s) const;

 private:
  std::string path_;
};

// A request context as the platform link makes it.
utils::Context RequestContext();

}  // namespace opcda::services::testing
