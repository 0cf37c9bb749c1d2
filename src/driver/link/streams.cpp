// The seven command streams: one supervisor per stream kind and generation; each request runs
// on the link's request pool, in order with the earlier requests of its stream that touch the
// same device (every start configuration in order), and is answered with a GrpcResult under
// its correlation id. A request the driver cannot take (over the size limit, broken UTF-8, the
// pool full) is answered at once and the stream reads on.
#include <fmt/format.h>

#include <exception>
#include <tuple>

#include "driver/link/link_stats.h"
#include "driver/link/metadata.h"
#include "driver/link/platform_client.h"
#include "driver/link/platform_client_internal.h"
#include "logger/logger.h"
#include "utils/json/json.h"

namespace driver {

namespace {

using Stub = DriverService::Stub;
using utils::json::Json;

// The correlation id as the answer carries it: a result's id is a string field, which must be
// valid UTF-8 for the service to read the answer at all.
std::string AnswerId(const std::string& id) {
  return utils::json::ValidUtf8(id) ? id : utils::json::RepairUtf8(id);
}

// The first of the named text fields that is not valid UTF-8, or null.
const char* BrokenText(std::initializer_list<std::pair<const char*, const std::string*>> fields) {
  for (const auto& [name, value] : fields) {
    if (!utils::json::ValidUtf8(*value)) return name;
  }
  return nullptr;
}

// Ordering keys: one stream kind, one table, one device; fields joined by a byte no id holds
// after the checks above would still be ambiguous with, so a NUL.
std::string DeviceOrderKey(const char* kind, const std::string& table, const std::string& id) {
  std::string key(kind);
  key += '\0';
  key += table;
  key += '\0';
  key += id;
  return key;
}

}  // namespace

std::string EncodeResult(const entity::GrpcResult& r) {
  std::string out;
  utils::json::Writer w(out);
  w.BeginObject();
  w.Key("code");
  w.Int(r.Code);
  w.Key("error");
  w.String(r.Error);
  w.Key("result");
  w.Value(r.Result);
  w.EndObject();
  if (w.Err()) return {};
  return out;
}

utils::Result<entity::Header> DecodeHeaders(std::string_view headers) {
  entity::Header out;
  if (headers.empty()) return out;
  auto parsed = utils::json::Parse(headers);
  if (!parsed) return parsed.error();
  const Json& j = *parsed;
  if (j.is_null()) return out;
  if (!j.is_object()) return TopLevelMismatch(j, "http.Header");
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::vector<std::string> values;
    const Json& v = it.value();
    if (!v.is_null()) {
      if (!v.is_array()) return utils::json::MismatchError(it.key(), v, "[]string");
      for (const auto& e : v) {
        if (e.is_null()) {
          values.emplace_back();
        } else if (e.is_string()) {
          values.push_back(e.get<std::string>());
        } else {
          return utils::json::MismatchError(it.key(), e, "string");
        }
      }
    }
    out[it.key()] = std::move(values);
  }
  return out;
}

namespace {

// Ordering keys of the kinds: none (any order), one for the whole stream, per device, per set
// of devices.
std::string NoKey(const char*, const auto&) { return {}; }
std::string StreamKey(const char* name, const auto&) { return name; }
std::string DeviceKey(const char* name, const RunRequest& req) {
  return DeviceOrderKey(name, req.tableid(), req.id());
}
// Batches over the same devices keep their order.
std::string DeviceSetKey(const char* name, const BatchRunRequest& req) {
  std::string ids;
  for (const auto& id : req.id()) {
    ids += id;
    ids += '\0';
  }
  return DeviceOrderKey(name, req.tableid(), ids);
}

const char* BrokenRequestId(const auto& req) { return BrokenText({{"request", &req.request()}}); }
const char* BrokenRunField(const RunRequest& req) {
  return BrokenText({{"request", &req.request()},
                     {"tableId", &req.tableid()},
                     {"id", &req.id()},
                     {"serialNo", &req.serialno()}});
}
const char* BrokenBatchField(const BatchRunRequest& req) {
  if (auto* f = BrokenText({{"request", &req.request()},
                            {"tableId", &req.tableid()},
                            {"serialNo", &req.serialno()}})) {
    return f;
  }
  for (const auto& id : req.id()) {
    if (!utils::json::ValidUtf8(id)) return "id";
  }
  return nullptr;
}
const char* BrokenProxyField(const HttpProxyRequest& req) {
  return BrokenText({{"request", &req.request()}, {"type", &req.type()}});
}

// The answer carries the result text as its message or, on debug and proxy streams, its data.
template <class Res>
Res MessageResult(const auto& req, std::string msg) {
  Res r;
  r.set_request(AnswerId(req.request()));
  r.set_message(std::move(msg));
  return r;
}
template <class Res>
Res DataResult(const auto& req, std::string msg) {
  Res r;
  r.set_request(AnswerId(req.request()));
  r.set_data(std::move(msg));
  return r;
}

entity::Command ToCommand(const RunRequest& req) {
  return entity::Command{req.tableid(), req.id(), req.serialno(), req.command()};
}

constexpr const char* kHttpProxyName = "http proxy";

// The seven kinds. The stream's error texts are built from its name (see StreamKind).
constexpr StreamKind<SchemaRequest, SchemaResult> kSchema{
    "schema",
    "Schema",
    "驱动配置(schema)返回到驱动管理错误,",
    true,
    [](Stub& s, grpc::ClientContext* c) { return s.SchemaStream(c); },
    [](Driver& d, App& a, const utils::Context& ctx,
       const SchemaRequest&) -> utils::Result<utils::Any> {
      auto r = d.Schema(ctx, a);
      if (!r) return r.error();
      return utils::Any(std::move(*r));
    },
    MessageResult<SchemaResult>,
    NoKey,
    BrokenRequestId,
};

constexpr StreamKind<StartRequest, StartResult> kStart{
    "start",
    "启动驱动",
    "启动驱动(start)结果返回到驱动管理错误,",
    true,
    [](Stub& s, grpc::ClientContext* c) { return s.StartStream(c); },
    [](Driver& d, App& a, const utils::Context& ctx,
       const StartRequest& req) -> utils::Result<utils::Any> {
      if (auto err = d.Start(ctx, a, req.config())) return *err;
      return utils::Any();
    },
    MessageResult<StartResult>,
    StreamKey,
    BrokenRequestId,
};

constexpr StreamKind<RunRequest, RunResult> kRun{
    "run",
    "执行指令",
    "执行指令(run)结果返回到驱动管理错误,",
    true,
    [](Stub& s, grpc::ClientContext* c) { return s.RunStream(c); },
    [](Driver& d, App& a, const utils::Context& ctx, const RunRequest& req) {
      return d.Run(ctx, a, ToCommand(req));
    },
    MessageResult<RunResult>,
    DeviceKey,
    BrokenRunField,
};

constexpr StreamKind<RunRequest, RunResult> kWriteTag{
    "writeTag",
    "写数据点",
    "写数据点(writeTag)结果返回到驱动管理错误,",
    true,
    [](Stub& s, grpc::ClientContext* c) { return s.WriteTagStream(c); },
    [](Driver& d, App& a, const utils::Context& ctx, const RunRequest& req) {
      return d.WriteTag(ctx, a, ToCommand(req));
    },
    MessageResult<RunResult>,
    DeviceKey,
    BrokenRunField,
};

constexpr StreamKind<BatchRunRequest, BatchRunResult> kBatchRun{
    "batchRun",
    "批量执行指令",
    "批量执行指令(batchRun)结果返回到驱动管理错误,",
    true,
    [](Stub& s, grpc::ClientContext* c) { return s.BatchRunStream(c); },
    [](Driver& d, App& a, const utils::Context& ctx, const BatchRunRequest& req) {
      entity::BatchCommand cmd;
      cmd.Table = req.tableid();
      cmd.Ids.assign(req.id().begin(), req.id().end());
      cmd.SerialNo = req.serialno();
      cmd.Command = req.command();
      return d.BatchRun(ctx, a, cmd);
    },
    MessageResult<BatchRunResult>,
    DeviceSetKey,
    BrokenBatchField,
};

constexpr StreamKind<Debug, Debug> kDebug{
    "debug",
    "调试",
    "调试(debug)结果返回到驱动管理错误,",
    false,
    [](Stub& s, grpc::ClientContext* c) { return s.DebugStream(c); },
    [](Driver& d, App& a, const utils::Context& ctx, const Debug& req) {
      return d.Debug(ctx, a, req.data());
    },
    DataResult<Debug>,
    NoKey,
    BrokenRequestId,
};

constexpr StreamKind<HttpProxyRequest, HttpProxyResult> kHttpProxy{
    kHttpProxyName,
    "Http代理",
    "http代理(httpProxy)请求结果返回到驱动管理错误,",
    false,
    [](Stub& s, grpc::ClientContext* c) { return s.HttpProxyStream(c); },
    [](Driver& d, App& a, const utils::Context& ctx,
       const HttpProxyRequest& req) -> utils::Result<utils::Any> {
      auto header = DecodeHeaders(req.headers());
      if (!header) {
        return utils::Error(std::string(kHttpProxyName) + " stream err, " + header.error().Text());
      }
      return d.HttpProxy(ctx, a, req.type(), *header, req.data());
    },
    DataResult<HttpProxyResult>,
    NoKey,
    BrokenProxyField,
};

// The seven kinds in the order their supervisors start. Whatever names every kind (the
// supervisors, their texts) goes through this list.
constexpr std::tuple kStreamKinds{&kSchema,   &kStart, &kRun,      &kWriteTag,
                                  &kBatchRun, &kDebug, &kHttpProxy};

template <class F>
void ForEachStreamKind(F&& f) {
  std::apply([&f](const auto*... kind) { (f(*kind), ...); }, kStreamKinds);
}

// A driver must not throw; if one does, the request still gets an answer.
template <class Req, class Res>
utils::Result<utils::Any> SafeCall(const StreamKind<Req, Res>& kind, Driver& d, App& a,
                                   const utils::Context& ctx, const Req& req) {
  try {
    return kind.call(d, a, ctx, req);
  } catch (const std::exception& e) {
    return utils::Error(e.what());
  } catch (...) {
    return utils::Error("unknown error");
  }
}

}  // namespace

namespace {

// Answers a request at once, on the receiving thread, with a 400 and text.
template <class Req, class Res>
void Refuse(const StreamKind<Req, Res>& kind, OpenStream<Req, Res>& s, const Req& req,
            std::string text, const GroupId& group) {
  entity::GrpcResult result;
  result.Code = 400;
  result.Error = std::move(text);
  if (auto err = s.Send(kind.result(req, EncodeResult(result)))) {
    logger::WithContext(
        group.Into(logger::NewModuleContext(utils::Context::Background(), kind.module)))
        .Errorf("{}{}", kind.sendErr, *err);
  }
}

}  // namespace

// Queues one request on the pool under its ordering key: the driver call (call(ctx, req))
// under the driver.timeout deadline, then the result on the request's stream. sendLog is the
// logger for a failed send; null means a logger built from the task context. A full pool
// answers at once that the driver is busy.
template <class Req, class Res, class Call>
void PlatformClient::submit(const StreamKind<Req, Res>& kind,
                            const std::shared_ptr<OpenStream<Req, Res>>& stream, Req req,
                            utils::Context logCtx, std::shared_ptr<const logger::Logger> sendLog,
                            Call call) {
  const std::string key = kind.key(kind.name, req);
  auto shared = std::make_shared<const Req>(std::move(req));
  const bool queued =
      requests_->Submit(key, [&kind, s = stream, r = shared, logCtx = std::move(logCtx),
                              timeout = std::chrono::seconds(cfg_.Driver.Timeout),
                              sendLog = std::move(sendLog), call = std::move(call)] {
        auto [ctx, release] = logCtx.WithTimeout(timeout);
        entity::GrpcResult result;
        auto value = call(ctx, *r);
        if (value) {
          result.Code = 200;
          result.Result = std::move(*value);
        } else {
          result.Code = 400;
          result.Error = value.error().Text();
        }
        if (auto err = s->Send(kind.result(*r, EncodeResult(result)))) {
          auto log = sendLog ? *sendLog : logger::WithContext(ctx);
          log.Errorf("{}{}", kind.sendErr, *err);
        }
        release();
      });
  if (!queued) {
    Refuse(kind, *stream, *shared,
           fmt::format("driver busy: {} requests already waiting, try again later",
                       options_.requestQueue),
           group_);
  }
}

// What the start stream's receive loop does with each start request: a configuration the
// framework cannot read is answered at once; the rest run in the order received. The
// device-to-table indexes follow a configuration only once the driver has taken it, so a
// refused one leaves them as they were.
void PlatformClient::beforeStart(const std::shared_ptr<OpenStream<StartRequest, StartResult>>& s,
                                 const StartRequest& req) {
  auto logCtx = logger::NewModuleContext(root_, kStart.module);
  auto startLog = std::make_shared<const logger::Logger>(logger::WithContext(logCtx));

  auto inst = DecodeInstance(req.config(), [this] { return app_.Stopping(); });
  if (!inst) {
    entity::GrpcResult result;
    result.Code = 400;
    result.Error = inst.error().Text();
    if (auto err = s->Send(kStart.result(req, EncodeResult(result)))) {
      startLog->Errorf("启动驱动(start)时(解析配置的错误)返回到驱动管理错误,{}", *err);
    }
    return;
  }
  group_.Adopt(inst->GroupId);
  logCtx = group_.Into(logCtx);
  auto call = [this, inst = std::make_shared<const entity::Instance>(std::move(*inst))](
                  const utils::Context& ctx, const StartRequest& r) {
    return ApplyStart(ctx, driver_, app_, *index_, *inst, r.config());
  };
  submit(kStart, s, req, logCtx, startLog, std::move(call));
}

template <class Req, class Res>
utils::Error PlatformClient::serve(const StreamKind<Req, Res>& kind, const utils::Context& ctx,
                                   const std::shared_ptr<Conn>& conn) {
  auto md =
      grpcmeta::GetGrpcContext(ctx, cfg_.ServiceID, cfg_.Project, cfg_.Driver.ID, cfg_.Driver.Name);
  const auto closing = [] {
    return utils::Error(grpcmeta::StatusText(grpc::Status(grpc::CANCELLED, kConnClosingText)));
  };
  if (!conn) return utils::Error::Wrap(kind.OpenErr(), closing());
  auto s = std::make_shared<OpenStream<Req, Res>>();
  grpcmeta::ApplyToCall(md, s->call);
  CallGuard guard(conn, &s->call);
  if (!guard.ok()) return utils::Error::Wrap(kind.OpenErr(), closing());
  s->rw = kind.open(*conn->cli, &s->call);
  if (!s->rw) return utils::Error::Wrap(kind.OpenErr(), utils::Error("stream not opened"));

  const std::size_t maxBytes = MaxRequestBytes(cfg_.DriverGrpc);
  for (;;) {
    Req req;
    if (!s->rw->Read(&req)) break;
    if (const std::size_t size = req.ByteSizeLong(); size > maxBytes) {
      Refuse(kind, *s, req,
             fmt::format("request of {} bytes is over the limit of {} bytes "
                         "(driverGrpc.maxReceiveMB)",
                         size, maxBytes),
             group_);
      continue;
    }
    if (const char* field = kind.brokenField(req)) {
      Refuse(kind, *s, req, fmt::format("invalid UTF-8 in field {}", field), group_);
      continue;
    }
    if constexpr (std::is_same_v<Req, StartRequest>) {
      beforeStart(s, req);
    } else {
      submit(kind, s, std::move(req), group_.Into(logger::NewModuleContext(root_, kind.module)),
             nullptr, [this, &kind](const utils::Context& ctx, const Req& r) {
               return SafeCall(kind, driver_, app_, ctx, r);
             });
    }
  }

  bool closedSend;
  {
    std::lock_guard lock(s->sendMu);
    s->ended = true;
    closedSend = s->rw->WritesDone();
  }
  auto status = s->rw->Finish();
  if (conn->Closed() && status.error_code() == grpc::CANCELLED) {
    status = grpc::Status(grpc::CANCELLED, kConnClosingText);
  }
  // The stream already ended here, so a failed half-close only matters when the service
  // ended it cleanly.
  if (!closedSend && status.ok()) logger::Infof("{}{}", kind.CloseErr(), "EOF");
  utils::Error cause(status.ok() ? std::string("EOF") : grpcmeta::StatusText(status));
  if (kind.wrapRecv) return utils::Error::Wrap(kind.RecvErr(), cause);
  return utils::Error(kind.RecvErr() + cause.Text());
}

void PlatformClient::startStreams(const std::shared_ptr<Generation>& gen) {
  ForEachStreamKind([this, &gen](const auto& kind) {
    tasks_->Go([this, gen, &kind] {
      for (;;) {
        if (gen->lifecycle.Done()) {
          logger::Infof("关闭驱动{} stream", kind.name);
          return;
        }
        // Not derived from the lifecycle: only closing the connection cuts an open stream.
        auto ctx = group_.Into(utils::Context::Background());
        auto log = logger::WithContext(logger::NewModuleContext(ctx, kind.module));
        log.Infof("启动驱动{} stream", kind.name);
        auto err = serve(kind, ctx, gen->conn);
        // A stream that ends because the link closes is no error ("the client connection is
        // closing" of every stream at each orderly stop).
        if (gen->lifecycle.Done()) {
          logger::Infof("关闭驱动{} stream", kind.name);
          return;
        }
        log.Errorf("驱动{} stream错误,{}", kind.name, err);
        if (auto* s = ProcessLinkStats().streams.Get(kind.name)) s->reopens.Inc();
        pause(*gen);
      }
    });
  });
}

std::vector<StreamTexts> StreamKindTexts() {
  std::vector<StreamTexts> out;
  ForEachStreamKind([&out](const auto& kind) {
    out.push_back({kind.name, kind.module, kind.OpenErr(), kind.RecvErr(), kind.CloseErr(),
                   kind.sendErr, kind.wrapRecv});
  });
  return out;
}

}  // namespace driver
