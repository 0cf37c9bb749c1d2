#include "driver/app.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "driver/config.h"
#include "driver/table_index.h"
#include "logger/library_logs.h"
#include "logger/logger.h"

#ifdef OD_HAVE_POINTS
#include "driver/points.h"
#endif
#ifdef OD_HAVE_STATUS
#include "status/server.h"
#endif

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

namespace driver {

namespace {

#ifdef _WIN32
struct ConsoleEvents {
  std::mutex mu;
  std::condition_variable cv;
  std::string first;  // text of the first event
  bool done = false;  // shutdown finished
};

ConsoleEvents& console() {
  static auto* s = new ConsoleEvents;  // still there when a late event arrives at exit
  return *s;
}

BOOL WINAPI OnConsoleEvent(DWORD type) {
  const char* text = nullptr;
  bool ending = false;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      text = "interrupt";
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      text = "terminated";
      ending = true;
      break;
    default:
      return FALSE;
  }
  auto& s = console();
  std::unique_lock lk(s.mu);
  if (s.first.empty()) s.first = text;
  s.cv.notify_all();
  // The system ends the process as soon as this returns: hold it until shutdown is done.
  if (ending) s.cv.wait(lk, [&] { return s.done; });
  return TRUE;
}

void ShutdownDone() {
  auto& s = console();
  std::lock_guard lk(s.mu);
  s.done = true;
  s.cv.notify_all();
}
#else
sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
void ShutdownDone() {}
#endif

class app final : public App {
 public:
  explicit app(AppOptions opts)
      : newLink_(std::move(opts.newLink)),
        waitSignal_(std::move(opts.waitSignal)),
        index_(std::make_shared<TableIndex>()) {}

  ~app() override { Clean(); }

  app(const app&) = delete;
  app& operator=(const app&) = delete;

  // Completes construction once the broker client exists.
  void Attach(std::shared_ptr<mq::MQ> client, std::function<void()> clean) {
    mq_ = std::move(client);
    clean_ = std::move(clean);
#ifdef OD_HAVE_POINTS
    points_ = std::make_unique<PointWriter>(mq_, C.Project, index_);
#endif
  }

  std::string GetProjectId() const override { return C.Project; }

  void LogDebug(const std::string& table, const std::string& id, const utils::Any& msg) override {
    PublishLog("debug", table, id, msg);
  }
  void LogError(const std::string& table, const std::string& id, const utils::Any& msg) override {
    PublishLog("error", table, id, msg);
  }
  void LogInfo(const std::string& table, const std::string& id, const utils::Any& msg) override {
    PublishLog("info", table, id, msg);
  }
  void LogWarn(const std::string& table, const std::string& id, const utils::Any& msg) override {
    PublishLog("warn", table, id, msg);
  }

  utils::Status RunLog(const utils::Context& ctx, const entity::Log& log) override {
    auto l = link();
    if (!l) return NoLink();
    return l->RunLog(ctx, log);
  }

  int Start(Driver& driver) override {
    stopped_ = false;
    SignalWaiter wait = waitSignal_;
    if (!wait) {
      // The link's threads inherit the mask, so only the wait below sees the signals.
      BlockShutdownSignals();
      wait = WaitForShutdownSignal;
    }
    {
      // Held while the link starts, so reports made from its first tasks find it.
      std::lock_guard lk(linkMu_);
      if (newLink_) cli_ = std::shared_ptr<Link>(newLink_(*this, driver, index_));
    }
#ifdef OD_HAVE_STATUS
    std::unique_ptr<status::Server> statusServer;
    if (const std::string listen = GetString("status.listen"); !listen.empty()) {
      statusServer = std::make_unique<status::Server>(listen, mq_);
    }
#endif

    const std::string sig = wait();

    utils::Status err;
    try {
      err = driver.Stop(utils::Context::Background(), *this);
    } catch (const std::exception& e) {
      err = utils::Error(e.what());
    } catch (...) {
      err = utils::Error("unknown exception");
    }
    if (err) logger::Warnln("驱动停止,", *err);
    if (auto l = link()) l->Stop();
#ifdef OD_HAVE_STATUS
    if (statusServer) statusServer->Stop();
#endif
    stopped_ = true;
    Clean();
    logger::Debugln("关闭服务,", sig);
    ShutdownDone();
    return 0;
  }

  utils::Status UpdateTableData(const utils::Context& ctx, const std::string& table,
                                const std::string& id, const utils::AnyMap& data) override {
    auto l = link();
    if (!l) return NoLink();
    // The platform's answer is decoded and dropped.
    utils::Any answer{utils::AnyMap{}};
    return l->UpdateTableData(ctx, entity::TableData{table, id, data}, &answer);
  }

  utils::Status WriteEvent(const utils::Context& ctx, const entity::Event& event) override {
    auto l = link();
    if (!l) return NoLink();
    return l->WriteEvent(ctx, event);
  }

  utils::Status WritePoints(entity::Point point) override {
#ifdef OD_HAVE_POINTS
    return points_->WritePoints(std::move(point));
#else
    (void)point;
    return utils::Error("point writing is not available in this build");
#endif
  }

 private:
  static utils::Error NoLink() { return utils::Error("platform link not started"); }

  std::shared_ptr<Link> link() {
    std::lock_guard lk(linkMu_);
    return cli_;
  }

  void PublishLog(std::string_view level, const std::string& table, const std::string& id,
                  const utils::Any& msg) {
#ifdef OD_HAVE_POINTS
    points_->PublishLog(level, table, id, msg);
#else
    (void)level, (void)table, (void)id, (void)msg;
#endif
  }

  // Releases the broker client once.
  void Clean() {
    std::function<void()> clean;
    {
      std::lock_guard lk(cleanMu_);
      clean.swap(clean_);
    }
    if (clean) clean();
  }

  std::shared_ptr<mq::MQ> mq_;
  std::atomic<bool> stopped_{false};
  LinkFactory newLink_;
  SignalWaiter waitSignal_;
  std::mutex linkMu_;
  std::shared_ptr<Link> cli_;
  std::mutex cleanMu_;
  std::function<void()> clean_;
  // Device-to-table indexes: filled by the link, read by point writing.
  std::shared_ptr<TableIndex> index_;
#ifdef OD_HAVE_POINTS
  std::unique_ptr<PointWriter> points_;  // holds the last-value record
#endif
};

}  // namespace

utils::Result<std::unique_ptr<App>> NewApp(AppOptions opts) {
  MQFactory newMQ = std::move(opts.newMQ);
  auto a = std::make_unique<app>(std::move(opts));

  if (C.ServiceID.empty()) return utils::Error("服务id不能为空");
  if (C.Driver.ID.empty() || C.Driver.Name.empty()) return utils::Error("驱动id或name不能为空");

  auto& grpc = C.DriverGrpc;
  if (grpc.Health.RequestTime == 0) grpc.Health.RequestTime = 10;
  if (grpc.Health.Retry == 0) grpc.Health.Retry = 3;
  if (grpc.WaitTime == 0) grpc.WaitTime = 5;

  C.Log.Syslog.ProjectId = C.Project;
  C.Log.Syslog.ServiceName = fmt::format("{}-{}-{}", C.Project, C.ServiceID, C.Driver.ID);
  if (auto err = logger::InitLogger(C.Log)) return *err;
  logger::RouteLibraryLogs();
  if (logger::Default()->Enabled(logger::Level::Debug)) {
    logger::Debugf("配置: {}", ConfigText(C));
  }

  const std::string prefix = "初始化消息队列错误,";
  if (!newMQ) return utils::Error::Wrap(prefix, utils::Error("no broker client factory"));
  try {
    auto made = newMQ(C.MQ);
    if (!made) return utils::Error::Wrap(prefix, made.error());
    if (!made->first) return utils::Error::Wrap(prefix, utils::Error("no broker client"));
    a->Attach(std::move(made->first), std::move(made->second));
  } catch (const std::exception& e) {
    return utils::Error::Wrap(prefix, utils::Error(e.what()));
  }
  return std::unique_ptr<App>(std::move(a));
}

#ifdef _WIN32
void BlockShutdownSignals() {
  static std::once_flag once;
  std::call_once(once, [] { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); });
}

std::string WaitForShutdownSignal() {
  BlockShutdownSignals();
  auto& s = console();
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return !s.first.empty(); });
  return s.first;
}
#else
void BlockShutdownSignals() {
  sigset_t set = ShutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string WaitForShutdownSignal() {
  BlockShutdownSignals();
  sigset_t set = ShutdownSignals();
  int sig = SIGTERM;
  sigwait(&set, &sig);  // fails only for an invalid set
  // The signals stay blocked: a second one waits unseen until the process ends.
  return sig == SIGINT ? "interrupt" : "terminated";
}
#endif

}  // namespace driver
