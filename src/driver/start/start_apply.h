// What the frame does with a start configuration, whether it comes from the platform's start
// stream or from a file: decode its own part (debug switch, group, which table lists each
// device), take over the group, call the driver's Start and, once the driver has taken the
// configuration, follow it with the device-to-table indexes.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "driver/contracts.h"
#include "driver/entity/entity.h"
#include "driver/table_index.h"
#include "utils/any.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/json/json.h"

namespace driver {

// The group id in force: the configured one, else the first one a start configuration
// carries. Read by the link's tasks while a start request sets it.
class GroupId {
 public:
  explicit GroupId(std::string configured = {}) : id_(std::move(configured)) {}
  std::string Get() const;
  // Takes `group` when no group is in force yet.
  void Adopt(const std::string& group);
  // ctx with the group in force added, when there is one.
  utils::Context Into(const utils::Context& ctx) const;

 private:
  mutable std::mutex mu_;
  std::string id_;
};

// The frame's reading of a start configuration; the error is the decoder's message.
// `abandon`, when given, ends the read of a large document early (utils::json::kAbandonedText).
utils::Result<entity::Instance> DecodeInstance(std::string_view config,
                                               const std::function<bool()>& abandon = {});

// "json: cannot unmarshal <kind> into value of type <type>": a document of the wrong kind.
utils::Error TopLevelMismatch(const utils::json::Json& j, std::string_view type);

// Applies a decoded start configuration: the debug switch, then driver.Start(ctx, app, text)
// (an exception counts as its failure), then, when the driver took it, the indexes (left when
// the process stops meanwhile: app.Stopping()). The deadline of the call is ctx's.
utils::Result<utils::Any> ApplyStart(const utils::Context& ctx, Driver& driver, App& app,
                                     TableIndex& index, const entity::Instance& inst,
                                     const std::string& text);

}  // namespace driver
