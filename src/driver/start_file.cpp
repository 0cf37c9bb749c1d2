#include "driver/start_file.h"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "driver/config.h"
#include "logger/logger.h"
#include "utils/json/json.h"

namespace driver {

namespace {

namespace fs = std::filesystem;
using Json = utils::json::Json;

constexpr const char* kModule = "启动驱动";

// The whole file, or why it cannot be read.
utils::Result<std::string> ReadWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return utils::Error(fmt::format("cannot open {}", file.string()));
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file is not an error here: it yields an empty text, which is left for the decoder to
  // judge.
  if (in.bad()) return utils::Error(fmt::format("cannot read {}", file.string()));
  return text.str();
}

utils::Status Mismatch(std::string_view what) {
  return utils::Error(fmt::format("{} is not a JSON {}", what,
                                  what == "tables" || what == "devices" ? "array" : "object"));
}

// What the frame itself takes from a start configuration: debug switch, group and which
// table each device belongs to.
utils::Result<entity::Instance> ReadInstance(const std::string& text) {
  auto parsed = utils::json::Parse(text);
  if (!parsed) return parsed.error();
  const Json& j = *parsed;
  entity::Instance inst;
  if (!j.is_object()) return *Mismatch("the start configuration");
  if (auto err = utils::json::Bind(j, "id", inst.ID)) return *err;
  if (auto err = utils::json::Bind(j, "debug", inst.Debug)) return *err;
  if (auto err = utils::json::Bind(j, "groupId", inst.GroupId)) return *err;
  const Json* tables = utils::json::Find(j, "tables");
  if (tables == nullptr || tables->is_null()) return inst;
  if (!tables->is_array()) return *Mismatch("tables");
  for (const Json& t : *tables) {
    if (!t.is_object()) return *Mismatch("a table");
    entity::InstanceTable table;
    if (auto err = utils::json::Bind(t, "id", table.ID)) return *err;
    const Json* devices = utils::json::Find(t, "devices");
    if (devices != nullptr && !devices->is_null()) {
      if (!devices->is_array()) return *Mismatch("devices");
      for (const Json& d : *devices) {
        if (!d.is_object()) return *Mismatch("a device");
        entity::InstanceDevice dev;
        if (auto err = utils::json::Bind(d, "id", dev.ID)) return *err;
        table.Devices.push_back(std::move(dev));
      }
    }
    inst.Tables.push_back(std::move(table));
  }
  return inst;
}

class StartFile final : public Link {
 public:
  StartFile(App& app, Driver& driver, std::shared_ptr<TableIndex> index, fs::path file,
            std::chrono::milliseconds poll)
      : app_(app), driver_(driver), index_(std::move(index)), file_(std::move(file)), poll_(poll) {
    thread_ = std::thread([this] { run(); });
  }
  ~StartFile() override { Stop(); }

  void Stop() override {
    {
      std::lock_guard lk(mu_);
      // Set under mu_ because run checks it under the same lock; otherwise the wakeup could fall
      // between its check and its sleep, and Stop would wait out the poll.
      stop_ = true;
    }
    cv_.notify_all();
    // Waits for a driver call in progress. A second Stop finds nothing to join; the polling thread
    // itself must not call Stop, as it cannot join itself.
    if (thread_.joinable()) thread_.join();
  }

  // Nobody to report to: the platform is not connected.
  utils::Status WriteEvent(const utils::Context&, const entity::Event& e) override {
    logger::Debugf("事件未上报(无平台连接): {}/{}/{}", e.Table, e.ID, e.EventID);
    return std::nullopt;
  }
  utils::Status RunLog(const utils::Context&, const entity::Log& l) override {
    logger::Debugf("运行日志未上报(无平台连接): {}", l.SerialNo);
    return std::nullopt;
  }
  utils::Status UpdateTableData(const utils::Context&, const entity::TableData& d,
                                utils::Any*) override {
    logger::Debugf("表数据未上报(无平台连接): {}/{}", d.TableID, d.ID);
    return std::nullopt;
  }

 private:
  void run() {
    logger::Infof("启动配置来自文件: {}", file_.string());
    std::optional<std::string> seen;  // the content last looked at, taken or not
    std::optional<std::string> applied;
    std::unique_lock lk(mu_);
    while (!stop_) {
      // Reading and applying run unlocked, so Stop can set the flag during a long driver call.
      lk.unlock();
      if (auto text = ReadWhole(file_); !text) {
        if (seen != std::string()) logger::Errorf("启动配置文件读取错误,{}", text.error().Text());
        // An empty text marks the failed read, so a file that stays unreadable is logged once, not
        // at every poll.
        seen = std::string();
      } else if (text.value() != seen) {
        seen = text.value();
        // With A applied, a refused B leaves applied at A, so going back to A does not restart the
        // driver. B itself is not retried until the content changes.
        if (seen != applied && apply(*seen)) applied = seen;
      }
      lk.lock();
      cv_.wait_for(lk, poll_, [&] { return stop_; });
    }
  }

  // True when the driver took the configuration.
  bool apply(const std::string& text) {
    auto root = logger::NewModuleContext(utils::Context::Background(), kModule);
    auto inst = ReadInstance(text);
    if (!inst) {
      logger::WithContext(root).Errorf("启动配置文件解析错误,{}: {}", file_.string(),
                                       inst.error().Text());
      return false;
    }
    if (inst->Debug) logger::SetLevel(*inst->Debug ? logger::DebugLevel : logger::InfoLevel);
    index_->cacheConfig.Clear();
    index_->cacheConfigNum.Clear();
    if (GetGroupID().empty() && !inst->GroupId.empty()) SetGroupID(inst->GroupId);
    if (const auto group = GetGroupID(); !group.empty()) {
      root = logger::NewGroupContext(root, group);
    }
    for (const auto& table : inst->Tables) {
      for (const auto& dev : table.Devices) {
        index_->cacheConfigNum.Update(dev.ID,
                                      [&](std::set<std::string>& ids) { ids.insert(table.ID); });
        index_->cacheConfig.Store(dev.ID, table.ID);
      }
    }
    auto [ctx, release] = root.WithTimeout(std::chrono::seconds(C.Driver.Timeout));
    utils::Status err;
    try {
      err = driver_.Start(ctx, app_, text);
    } catch (const std::exception& e) {
      err = utils::Error(e.what());
    } catch (...) {
      err = utils::Error("unknown exception");
    }
    release();
    // The driver keeps its running configuration when it refuses a new one.
    if (err) logger::WithContext(root).Errorf("启动配置文件未生效,{}", err->Text());
    return !err;
  }

  App& app_;
  Driver& driver_;
  std::shared_ptr<TableIndex> index_;
  const fs::path file_;
  const std::chrono::milliseconds poll_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace

LinkFactory NewStartFileFactory(fs::path file, std::chrono::milliseconds poll) {
  return
      [file = std::move(file), poll](App& app, Driver& driver, std::shared_ptr<TableIndex> index) {
        return std::unique_ptr<Link>(
            std::make_unique<StartFile>(app, driver, std::move(index), file, poll));
      };
}

}  // namespace driver
