// What the application needs of the platform link. The real link is driver::PlatformClient;
// tests give the application a double through the factory.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "driver/config/config.h"
#include "driver/contracts.h"
#include "driver/table_index.h"

namespace driver {

class Link {
 public:
  virtual ~Link() = default;
  // Ends every task of the link and closes the connection; waits for the tasks it started.
  virtual void Stop() = 0;
  virtual utils::Status WriteEvent(const utils::Context& ctx, const entity::Event& event) = 0;
  virtual utils::Status RunLog(const utils::Context& ctx, const entity::Log& log) = 0;
  virtual utils::Status UpdateTableData(const utils::Context& ctx, const entity::TableData& data,
                                        utils::Any* result) = 0;
};

// Creates and starts a link (returns at once; connecting happens in the background) with the
// application's configuration.
using LinkFactory = std::function<std::unique_ptr<Link>(
    App& app, Driver& driver, std::shared_ptr<TableIndex> index, const Config& cfg)>;

}  // namespace driver
