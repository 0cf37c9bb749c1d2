#include "driver/link/platform_client.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <algorithm>
#include <exception>

#include "conn/mq/tls.h"
#include "driver/config/config.h"
#include "driver/link/link_stats.h"
#include "driver/link/metadata.h"
#include "driver/link/platform_client_internal.h"
#include "logger/logger.h"

namespace driver {

// Negative pauses and counts have a floor of 1: a pause below it made a busy loop of
// reconnections, a retry count below it turned recovery off.
std::int32_t HealthRequestTime(const DriverGrpcConfig& g) {
  auto v = g.Health.RequestTime;
  return v == 0 ? BuiltInDefaults().DriverGrpc.Health.RequestTime : std::max(v, 1);
}

std::int32_t HealthRetry(const DriverGrpcConfig& g) {
  auto v = g.Health.Retry;
  return v == 0 ? BuiltInDefaults().DriverGrpc.Health.Retry : std::max(v, 1);
}

std::int32_t WaitTime(const DriverGrpcConfig& g) {
  auto v = g.WaitTime;
  return v == 0 ? BuiltInDefaults().DriverGrpc.WaitTime : std::max(v, 1);
}

std::size_t MaxRequestBytes(const DriverGrpcConfig& g) {
  // Up to 1 GiB: gRPC's own limit (twice this) is an int.
  const std::int32_t mb = g.MaxReceiveMB;
  const std::int32_t in = mb <= 0 ? BuiltInDefaults().DriverGrpc.MaxReceiveMB : std::min(mb, 1023);
  return static_cast<std::size_t>(in) << 20;
}

namespace {

// Plain text unless driverGrpc.tls asks for TLS; then the platform's certificate and name are
// verified (unless insecureSkipVerify) and the client certificate is presented when given.
utils::Result<std::shared_ptr<grpc::ChannelCredentials>> LinkCredentials(const mq::TLSConfig& tls) {
  if (!tls.On()) return grpc::InsecureChannelCredentials();
  auto pem = mq::ReadTLSPem(tls);
  if (!pem) return pem.error();
  if (!tls.InsecureSkipVerify) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = pem->roots;
    o.pem_cert_chain = pem->certChain;
    o.pem_private_key = pem->privateKey;
    return grpc::SslCredentials(o);
  }
  namespace gx = grpc::experimental;
  std::vector<gx::IdentityKeyCertPair> identity;
  if (!pem->certChain.empty()) identity.push_back({pem->privateKey, pem->certChain});
  gx::TlsChannelCredentialsOptions o;
  o.set_certificate_provider(
      std::make_shared<gx::StaticDataCertificateProvider>(pem->roots, identity));
  if (!identity.empty()) o.watch_identity_key_cert_pairs();
  o.set_verify_server_certs(false);
  o.set_check_call_host(false);
  o.set_certificate_verifier(std::make_shared<gx::NoOpCertificateVerifier>());
  return gx::TlsCredentials(o);
}

std::string ErrorCodeName(int code) {
  if (Error_ErrorCode_IsValid(code)) {
    return Error_ErrorCode_Name(static_cast<Error_ErrorCode>(code));
  }
  return std::to_string(code);
}

}  // namespace

PlatformClient::PlatformClient(App& app, Driver& driver, std::shared_ptr<TableIndex> index,
                               Config cfg, PlatformClientOptions options)
    : app_(app),
      driver_(driver),
      index_(std::move(index)),
      cfg_(std::move(cfg)),
      group_(cfg_.GroupID),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : utils::SteadyClock()),
      tasks_(std::make_unique<Tasks>()),
      requests_(std::make_unique<RequestPool>(options_.requestWorkers, options_.requestQueue)) {
  auto [root, cancel] = utils::Context::Background().WithCancel();
  root_ = root;
  cancelRoot_ = cancel;
}

PlatformClient::~PlatformClient() { Stop(); }

void PlatformClient::Start() {
  std::lock_guard life(lifeMu_);
  {
    std::lock_guard lock(mu_);
    if (stopped_ || gen_) return;
  }
  start();
}

void PlatformClient::Stop() {
  {
    std::lock_guard life(lifeMu_);
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    stop();
  }
  cancelRoot_();
  tasks_->Wait();
  requests_->Stop();
}

std::shared_ptr<PlatformClient::Conn> PlatformClient::currentConn() const {
  std::lock_guard lock(mu_);
  return conn_;
}

// Runs under lifeMu_.
void PlatformClient::start() {
  if (auto err = connDriver()) logger::Errorf("{}", *err);
  auto [lifecycle, clean] = utils::Context::Background().WithCancel();
  auto gen = std::make_shared<Generation>();
  gen->lifecycle = lifecycle;
  gen->clean = clean;
  {
    std::lock_guard lock(mu_);
    gen->conn = conn_;
    gen_ = gen;
  }
  healthCheck(gen);
  startStreams(gen);
}

// Runs under lifeMu_.
void PlatformClient::stop() {
  std::shared_ptr<Generation> gen;
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    gen = gen_;
    conn = conn_;
  }
  if (gen) gen->clean();
  if (conn) conn->Close();
}

void PlatformClient::restart(const Generation* from) {
  std::lock_guard life(lifeMu_);
  {
    std::lock_guard lock(mu_);
    // A generation that was stopped meanwhile (Stop, or another restart) must not bring the
    // link back.
    if (stopped_ || gen_.get() != from) return;
  }
  logger::Infof("重启驱动管理连接");
  ProcessLinkStats().restarts.Inc();
  stop();
  start();
}

utils::Status PlatformClient::connDriver() {
  const auto& g = cfg_.DriverGrpc;
  logger::Infof("连接driver: {{Host:{} Port:{} Health:{{RequestTime:{} Retry:{}}} WaitTime:{}}}",
                g.Host, g.Port, g.Health.RequestTime, g.Health.Retry, g.WaitTime);
  const std::string target = fmt::format("{}:{}", g.Host, g.Port);
  try {
    grpc::ChannelArguments args;
    // A restart must really reconnect: do not share subchannels with an earlier channel.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // Room to read a request somewhat over the limit and answer it, instead of the stream
    // failing without an answer.
    args.SetMaxReceiveMessageSize(static_cast<int>(2 * MaxRequestBytes(g)));
    auto creds = LinkCredentials(g.TLS);
    if (!creds) return utils::Error("grpc.Dial error: " + creds.error().Text());
    auto channel = grpc::CreateCustomChannel(target, *creds, args);
    if (!channel) return utils::Error("grpc.Dial error: no channel for " + target);
    auto conn = std::make_shared<Conn>();
    conn->channel = channel;
    conn->cli = DriverService::NewStub(channel);
    std::lock_guard lock(mu_);
    conn_ = std::move(conn);
  } catch (const std::exception& e) {
    return utils::Error(std::string("grpc.Dial error: ") + e.what());
  }
  return std::nullopt;
}

void PlatformClient::pause(const Generation& gen) const {
  const auto wait = WaitTime(cfg_.DriverGrpc);
  if (wait <= 0) return;
  utils::SleepUntil(*clock_, gen.lifecycle, clock_->Now() + wait * options_.second);
}

void PlatformClient::healthCheck(std::shared_ptr<Generation> gen) {
  logger::Infof("健康检查启动");
  tasks_->Go([this, gen = std::move(gen)] { healthTask(gen); });
}

namespace {

// gRPC reports a refused certificate only as an unavailable service: find the reason then.
void ExplainLinkTLSFailure(const grpc::Status& status, const Config& cfg) {
  const auto& g = cfg.DriverGrpc;
  if (!g.TLS.On() || status.error_code() != grpc::UNAVAILABLE) return;
  auto why = mq::TLSHandshakeFailure(g.TLS, g.Host, g.Port, std::chrono::seconds(2));
  if (!why.empty()) logger::Errorf("{}", why);
}

utils::Result<HealthCheckResponse> healthRequest(const utils::Context& ctx,
                                                 const std::shared_ptr<PlatformClient::Conn>& conn,
                                                 const Config& cfg) {
  auto [reqCtx, release] = ctx.WithTimeout(std::chrono::seconds(HealthRequestTime(cfg.DriverGrpc)));
  struct Release {
    utils::CancelFunc fn;
    ~Release() { fn(); }
  } releaseOnExit{release};
  if (!conn) return utils::Error(kConnClosingText);
  HealthCheckRequest req;
  req.set_service(cfg.ServiceID);
  grpc::ClientContext call;
  grpcmeta::ApplyToCall(reqCtx, call);
  CallGuard guard(conn, &call);
  if (!guard.ok()) {
    return utils::Error(grpcmeta::StatusText(grpc::Status(grpc::CANCELLED, kConnClosingText)));
  }
  std::stop_callback onCancel(reqCtx.StopToken(), [&call] { call.TryCancel(); });
  HealthCheckResponse rsp;
  auto status = conn->cli->HealthCheck(&call, req, &rsp);
  if (!status.ok()) {
    ExplainLinkTLSFailure(status, cfg);
    if (conn->Closed() && status.error_code() == grpc::CANCELLED) {
      status = grpc::Status(grpc::CANCELLED, kConnClosingText);
    }
    return utils::Error(grpcmeta::StatusText(status, reqCtx));
  }
  return rsp;
}

}  // namespace

void PlatformClient::healthTask(const std::shared_ptr<Generation>& gen) {
  for (;;) {
    if (gen->lifecycle.Done()) {
      logger::Infof("健康检查停止");
      return;
    }
    auto log = logger::WithContext(
        group_.Into(logger::NewModuleContext(utils::Context::Background(), "健康检查")));
    log.Debugf("健康检查开始");
    bool needRestart = false;
    for (auto retry = HealthRetry(cfg_.DriverGrpc); retry >= 0; --retry) {
      auto rsp = healthRequest(gen->lifecycle, gen->conn, cfg_);
      // Stopped while probing: the failure says nothing about the service.
      if (gen->lifecycle.Done()) {
        needRestart = false;
        break;
      }
      if (!rsp) {
        log.Errorf("健康检查错误,{}", rsp.error());
        ProcessLinkStats().healthCheckFailures.Inc();
        ProcessLinkStats().up.Set(0);
        pause(*gen);
        needRestart = true;
        continue;
      }
      const auto status = rsp->status();
      if (status == HealthCheckResponse::SERVING) {
        log.Debugf("健康检查正常");
        ProcessLinkStats().up.Set(1);
        for (const auto& e : rsp->errors()) {
          log.Errorf("执行 {}, 错误为{}", ErrorCodeName(e.code()), e.message());
        }
        needRestart = false;
        break;
      }
      if (status == HealthCheckResponse::SERVICE_UNKNOWN) {
        log.Errorf("健康检查异常,服务端未找到本驱动服务");
        ProcessLinkStats().healthCheckFailures.Inc();
        ProcessLinkStats().up.Set(0);
        needRestart = true;
        break;
      }
      needRestart = false;
      break;
    }
    if (needRestart && !gen->lifecycle.Done()) restart(gen.get());
    pause(*gen);
  }
}

LinkFactory NewClientFactory() {
  return [](App& app, Driver& driver, std::shared_ptr<TableIndex> index,
            const Config& cfg) -> std::unique_ptr<Link> {
    auto client = std::make_unique<PlatformClient>(app, driver, std::move(index), cfg);
    client->Start();
    return client;
  };
}

LinkStats& ProcessLinkStats() {
  static auto* stats = new LinkStats;
  return *stats;
}

}  // namespace driver
