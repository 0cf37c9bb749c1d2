#include "driver/start/start_file.h"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "driver/start/start_apply.h"
#include "logger/logger.h"
#include "utils/file_read.h"

namespace driver {

namespace {

namespace fs = std::filesystem;
constexpr const char* kModule = "启动驱动";

class StartFile final : public Link {
 public:
  StartFile(App& app, Driver& driver, std::shared_ptr<TableIndex> index, fs::path file,
            std::chrono::seconds timeout, const std::string& group, std::chrono::milliseconds poll)
      : app_(app),
        driver_(driver),
        index_(std::move(index)),
        file_(std::move(file)),
        timeout_(timeout),
        group_(group),
        poll_(poll) {
    thread_ = std::thread([this] { run(); });
  }
  ~StartFile() override { Stop(); }

  void Stop() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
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
      lk.unlock();
      if (auto text = ReadStartFile(file_.string()); !text) {
        if (seen != std::string()) {
          logger::Errorf("启动配置文件读取错误,{}; the running configuration stays in force",
                         text.error().Text());
        }
        seen = std::string();
      } else if (text.value() != seen) {
        seen = text.value();
        if (seen != applied && apply(*seen)) applied = seen;
      }
      lk.lock();
      cv_.wait_for(lk, poll_, [&] { return stop_; });
    }
  }

  // True when the driver took the configuration.
  bool apply(const std::string& text) {
    auto root = logger::NewModuleContext(utils::Context::Background(), kModule);
    auto inst = DecodeInstance(text, [this] { return app_.Stopping(); });
    if (!inst && app_.Stopping()) return false;
    if (!inst) {
      logger::WithContext(root).Errorf("启动配置文件解析错误,{}: {}", file_.string(),
                                       inst.error().Text());
      return false;
    }
    group_.Adopt(inst->GroupId);
    root = group_.Into(root);
    auto [ctx, release] = root.WithTimeout(timeout_);
    auto taken = ApplyStart(ctx, driver_, app_, *index_, *inst, text);
    release();
    // The driver keeps its running configuration when it refuses a new one.
    if (!taken && !app_.Stopping()) {
      logger::WithContext(root).Errorf("启动配置文件未生效,{}", taken.error().Text());
    }
    return taken.ok();
  }

  App& app_;
  Driver& driver_;
  std::shared_ptr<TableIndex> index_;
  const fs::path file_;
  const std::chrono::seconds timeout_;
  GroupId group_;
  const std::chrono::milliseconds poll_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace

utils::Result<std::string> ReadStartFile(const std::string& path) {
  auto text = utils::ReadRegularFile(path, kMaxStartFileBytes);
  if (!text) return utils::Error(fmt::format("start file {}: {}", path, text.error().Text()));
  return text;
}

LinkFactory NewStartFileFactory(std::chrono::milliseconds poll) {
  return [poll](App& app, Driver& driver, std::shared_ptr<TableIndex> index, const Config& cfg) {
    return std::unique_ptr<Link>(
        std::make_unique<StartFile>(app, driver, std::move(index), fs::path(cfg.StartFile),
                                    std::chrono::seconds(cfg.Driver.Timeout), cfg.GroupID, poll));
  };
}

}  // namespace driver
