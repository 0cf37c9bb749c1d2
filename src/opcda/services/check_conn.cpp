#include <exception>
#include <system_error>

#include "opcda/services/services.h"

namespace opcda::services {

void OpcdaDriver::checkConn(const utils::Context& ctx, std::int64_t gen) {
  try {
    // The context is captured by copy because the thread outlives this call. An earlier
    // supervision thread must have been joined, as assigning over a joinable std::thread
    // terminates the process.
    supervision_ = std::thread([this, ctx, gen] { supervise(ctx, gen); });
  } catch (const std::system_error& e) {
    logger::WithContext(ctx).WithField("iter", gen).Errorf("客户端检查连接启动失败: {}", e.what());
  }
}

void OpcdaDriver::supervise(const utils::Context& ctx, std::int64_t gen) {
  const logger::Logger log = logger::WithContext(ctx).WithField("iter", gen);
  log.Infof("客户端检查连接启动");
  auto due = clock_->Now();
  for (;;) {
    pass(ctx, gen, log);
    due += checkInterval_;
    const auto now = clock_->Now();
    if (due < now) due = now;  // a pass never runs twice to catch up
    if (utils::SleepUntil(*clock_, ctx, due)) break;
  }
  log.Infof("客户端连接检查停止");
}

void OpcdaDriver::pass(const utils::Context& ctx, std::int64_t /*gen*/, const logger::Logger& log) {
  const auto deadline = clock_->Now() + checkInterval_ - checkMargin_;
  std::atomic<std::int64_t> connected{0};
  std::vector<std::shared_ptr<lib::DaServerClient>> clients;
  {
    std::shared_lock lk(mu_);
    clients.reserve(clients_.size());
    for (const auto& [key, client] : clients_) clients.push_back(client);
  }
  std::vector<std::thread> checks;
  checks.reserve(clients.size());
  for (auto& client : clients) {
    try {
      checks.emplace_back([&, client] { check(ctx, client, deadline, connected, log); });
    } catch (const std::system_error&) {
      check(ctx, client, deadline, connected, log);  // no thread left: check in line
    }
  }
  for (auto& t : checks) t.join();
  log.Infof("检查连接: 客户端数={}, 实际连接数={}", clients.size(), connected.load());
}

void OpcdaDriver::check(const utils::Context& ctx,
                        const std::shared_ptr<lib::DaServerClient>& client,
                        utils::TimePoint deadline, std::atomic<std::int64_t>& connected,
                        const logger::Logger& log) {
  const logger::Logger clientLog =
      log.WithField("clientKey", entity::LogConnectionKey(client->Key()));
  if (client->IsConnected()) {
    connected.fetch_add(1);
    clientLog.Debugf("客户端已连接");
    return;
  }
  std::shared_ptr<Attempt> attempt = connectAttempt(client, clientLog);
  bool done = false;
  bool ok = false;
  if (attempt) {
    std::unique_lock lk(attempt->mu);
    done = utils::WaitUntil(*clock_, ctx, lk, attempt->cv, deadline, [&] { return attempt->done; });
    ok = attempt->ok;
  }
  if (done && ok) {
    connected.fetch_add(1);
    return;
  }
  // A stop ends the wait, and also the connect: whichever this check saw first, it was
  // stopped early.
  if (ctx.Done()) {
    log.Infof("客户端连接检查提前停止");
    return;
  }
  if (done) return;  // the failed connect said why
  clientLog.Errorf("客户端连接检查超时");
}

std::shared_ptr<OpcdaDriver::Attempt> OpcdaDriver::connectAttempt(
    const std::shared_ptr<lib::DaServerClient>& client, const logger::Logger& clientLog) {
  std::lock_guard lk(attemptsMu_);
  // A connect still running from an earlier pass is waited for, not doubled.
  if (auto it = inflight_.find(client.get()); it != inflight_.end()) return it->second;

  auto attempt = std::make_shared<Attempt>();
  try {
    // Threads of attempts that have finished are joined by the next Go.
    connectTasks_.Go([this, client, attempt, clientLog] {
      utils::Status st;
      try {
        st = client->Connect();
      } catch (const std::exception& e) {
        st = utils::Error(e.what());
      }
      if (st && client->Closed()) {
        // A stop or a new start cancelled the connect: the cancellation is no failure.
        clientLog.Infof("客户端连接创建中止: msg={}", st->Text());
      } else if (st) {
        clientLog.Errorf("客户端连接创建失败: msg={}", st->Text());
      } else {
        clientLog.Infof("客户端连接创建成功");
      }
      {
        std::lock_guard in(attemptsMu_);
        inflight_.erase(client.get());
      }
      {
        std::lock_guard a(attempt->mu);
        attempt->done = true;
        attempt->ok = !st;
      }
      attempt->cv.notify_all();
    });
    inflight_.emplace(client.get(), attempt);
  } catch (const std::system_error&) {
    return nullptr;  // no thread for the attempt: the next pass tries again
  }
  return attempt;
}

void OpcdaDriver::joinAttempts() {
  // Waits without attemptsMu_, since each attempt needs that lock to finish.
  connectTasks_.Wait();
  std::lock_guard lk(attemptsMu_);
  inflight_.clear();
}

}  // namespace opcda::services
