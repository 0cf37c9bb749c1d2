// The seven command streams: one supervisor per stream kind and generation; each request runs
// on the link's request pool, in order with the earlier requests of its stream that touch the
// same device (every start configuration in order), and is answered with a GrpcResult under
// its correlation id. A request the driver cannot take (over the size limit, broken UTF-8, the
// pool full) is answered at once and the stream reads on.
#include <fmt/format.h>

#include <exception>

#include "driver/client.h"
#include "driver/client_internal.h"
#include "driver/grpc/metadata.h"
#include "driver/link_stats.h"
#include "logger/logger.h"
#include "utils/json/json.h"

namespace driver {

namespace {

using Stub = DriverService::Stub;
using utils::json::Json;

// One open stream. Request tasks keep it alive after the receive loop has ended; their sends
// then fail.
template <class Req, class Res>
struct OpenStream {
  grpc::ClientContext call;
  std::unique_ptr<grpc::ClientReaderWriter<Res, Req>> rw;
  std::mutex sendMu;  // one sender at a time
  bool ended = false;

  utils::Status Send(const Res& msg) {
    std::lock_guard lock(sendMu);
    if (ended || !rw->Write(msg)) return utils::Error("EOF");
    return std::nullopt;
  }
};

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

// Per stream kind: the protocol types, how to open it, the driver call, the result message
// and the texts.
struct SchemaKind {
  using Req = SchemaRequest;
  using Res = SchemaResult;
  static constexpr const char* kModule = "Schema";
  static constexpr const char* kOpenErr = "schema stream err,";
  static constexpr const char* kRecvErr = "schema stream err, ";
  static constexpr bool kWrapRecv = true;
  static constexpr const char* kCloseErr = "schema stream close err,";
  static constexpr const char* kSendErr = "驱动配置(schema)返回到驱动管理错误,";
  static auto Open(Stub& s, grpc::ClientContext* c) { return s.SchemaStream(c); }
  static utils::Result<utils::Any> Call(Driver& d, App& a, const utils::Context& ctx, const Req&) {
    auto r = d.Schema(ctx, a);
    if (!r) return r.error();
    return utils::Any(std::move(*r));
  }
  static Res Result(const Req& req, std::string msg) {
    Res r;
    r.set_request(AnswerId(req.request()));
    r.set_message(std::move(msg));
    return r;
  }
  static std::string Key(const Req&) { return {}; }
  static const char* BrokenField(const Req& req) {
    return BrokenText({{"request", &req.request()}});
  }
};

struct StartKind {
  using Req = StartRequest;
  using Res = StartResult;
  static constexpr const char* kModule = "启动驱动";
  static constexpr const char* kOpenErr = "start stream err,";
  static constexpr const char* kRecvErr = "start stream err, ";
  static constexpr bool kWrapRecv = true;
  static constexpr const char* kCloseErr = "start stream close err,";
  static constexpr const char* kSendErr = "启动驱动(start)结果返回到驱动管理错误,";
  static auto Open(Stub& s, grpc::ClientContext* c) { return s.StartStream(c); }
  static utils::Result<utils::Any> Call(Driver& d, App& a, const utils::Context& ctx,
                                        const Req& req) {
    if (auto err = d.Start(ctx, a, req.config())) return *err;
    return utils::Any();
  }
  static Res Result(const Req& req, std::string msg) {
    Res r;
    r.set_request(AnswerId(req.request()));
    r.set_message(std::move(msg));
    return r;
  }
  static std::string Key(const Req&) { return "start"; }
  static const char* BrokenField(const Req& req) {
    return BrokenText({{"request", &req.request()}});
  }
};

entity::Command ToCommand(const RunRequest& req) {
  return entity::Command{req.tableid(), req.id(), req.serialno(), req.command()};
}

const char* BrokenRunField(const RunRequest& req) {
  return BrokenText({{"request", &req.request()},
                     {"tableId", &req.tableid()},
                     {"id", &req.id()},
                     {"serialNo", &req.serialno()}});
}

RunResult ToRunResult(const RunRequest& req, std::string msg) {
  RunResult r;
  r.set_request(AnswerId(req.request()));
  r.set_message(std::move(msg));
  return r;
}

struct RunKind {
  using Req = RunRequest;
  using Res = RunResult;
  static constexpr const char* kModule = "执行指令";
  static constexpr const char* kOpenErr = "run stream err,";
  static constexpr const char* kRecvErr = "run stream err, ";
  static constexpr bool kWrapRecv = true;
  static constexpr const char* kCloseErr = "run stream close err,";
  static constexpr const char* kSendErr = "执行指令(run)结果返回到驱动管理错误,";
  static auto Open(Stub& s, grpc::ClientContext* c) { return s.RunStream(c); }
  static utils::Result<utils::Any> Call(Driver& d, App& a, const utils::Context& ctx,
                                        const Req& req) {
    return d.Run(ctx, a, ToCommand(req));
  }
  static Res Result(const Req& req, std::string msg) { return ToRunResult(req, std::move(msg)); }
  static std::string Key(const Req& req) { return DeviceOrderKey("run", req.tableid(), req.id()); }
  static const char* BrokenField(const Req& req) { return BrokenRunField(req); }
};

struct WriteTagKind {
  using Req = RunRequest;
  using Res = RunResult;
  static constexpr const char* kModule = "写数据点";
  static constexpr const char* kOpenErr = "writeTag stream err,";
  static constexpr const char* kRecvErr = "writeTag stream err, ";
  static constexpr bool kWrapRecv = true;
  static constexpr const char* kCloseErr = "writeTag stream close err,";
  static constexpr const char* kSendErr = "写数据点(writeTag)结果返回到驱动管理错误,";
  static auto Open(Stub& s, grpc::ClientContext* c) { return s.WriteTagStream(c); }
  static utils::Result<utils::Any> Call(Driver& d, App& a, const utils::Context& ctx,
                                        const Req& req) {
    return d.WriteTag(ctx, a, ToCommand(req));
  }
  static Res Result(const Req& req, std::string msg) { return ToRunResult(req, std::move(msg)); }
  static std::string Key(const Req& req) {
    return DeviceOrderKey("writeTag", req.tableid(), req.id());
  }
  static const char* BrokenField(const Req& req) { return BrokenRunField(req); }
};

struct BatchRunKind {
  using Req = BatchRunRequest;
  using Res = BatchRunResult;
  static constexpr const char* kModule = "批量执行指令";
  static constexpr const char* kOpenErr = "batchRun stream err,";
  static constexpr const char* kRecvErr = "batchRun stream err, ";
  static constexpr bool kWrapRecv = true;
  static constexpr const char* kCloseErr = "batchRun stream close err,";
  static constexpr const char* kSendErr = "批量执行指令(batchRun)结果返回到驱动管理错误,";
  static auto Open(Stub& s, grpc::ClientContext* c) { return s.BatchRunStream(c); }
  static utils::Result<utils::Any> Call(Driver& d, App& a, const utils::Context& ctx,
                                        const Req& req) {
    entity::BatchCommand cmd;
    cmd.Table = req.tableid();
    cmd.Ids.assign(req.id().begin(), req.id().end());
    cmd.SerialNo = req.serialno();
    cmd.Command = req.command();
    return d.BatchRun(ctx, a, cmd);
  }
  static Res Result(const Req& req, std::string msg) {
    Res r;
    r.set_request(AnswerId(req.request()));
    r.set_message(std::move(msg));
    return r;
  }
  // One key for the set of devices: batches over the same devices keep their order.
  static std::string Key(const Req& req) {
    std::string ids;
    for (const auto& id : req.id()) {
      ids += id;
      ids += '\0';
    }
    return DeviceOrderKey("batchRun", req.tableid(), ids);
  }
  static const char* BrokenField(const Req& req) {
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
};

struct DebugKind {
  using Req = driver::Debug;
  using Res = driver::Debug;
  static constexpr const char* kModule = "调试";
  static constexpr const char* kOpenErr = "debug stream err,";
  static constexpr const char* kRecvErr = "debug stream err, ";
  static constexpr bool kWrapRecv = false;
  static constexpr const char* kCloseErr = "debug stream close err,";
  static constexpr const char* kSendErr = "调试(debug)结果返回到驱动管理错误,";
  static auto Open(Stub& s, grpc::ClientContext* c) { return s.DebugStream(c); }
  static utils::Result<utils::Any> Call(Driver& d, App& a, const utils::Context& ctx,
                                        const Req& req) {
    return d.Debug(ctx, a, req.data());
  }
  static Res Result(const Req& req, std::string msg) {
    Res r;
    r.set_request(AnswerId(req.request()));
    r.set_data(std::move(msg));
    return r;
  }
  static std::string Key(const Req&) { return {}; }
  static const char* BrokenField(const Req& req) {
    return BrokenText({{"request", &req.request()}});
  }
};

struct HttpProxyKind {
  using Req = HttpProxyRequest;
  using Res = HttpProxyResult;
  static constexpr const char* kModule = "Http代理";
  static constexpr const char* kOpenErr = "http proxy stream err,";
  static constexpr const char* kRecvErr = "http proxy stream err, ";
  static constexpr bool kWrapRecv = false;
  static constexpr const char* kCloseErr = "http proxy stream close err,";
  static constexpr const char* kSendErr = "http代理(httpProxy)请求结果返回到驱动管理错误,";
  static auto Open(Stub& s, grpc::ClientContext* c) { return s.HttpProxyStream(c); }
  static utils::Result<utils::Any> Call(Driver& d, App& a, const utils::Context& ctx,
                                        const Req& req) {
    auto header = DecodeHeaders(req.headers());
    if (!header) return utils::Error("http proxy stream err, " + header.error().Text());
    return d.HttpProxy(ctx, a, req.type(), *header, req.data());
  }
  static Res Result(const Req& req, std::string msg) {
    Res r;
    r.set_request(AnswerId(req.request()));
    r.set_data(std::move(msg));
    return r;
  }
  static std::string Key(const Req&) { return {}; }
  static const char* BrokenField(const Req& req) {
    return BrokenText({{"request", &req.request()}, {"type", &req.type()}});
  }
};

// A driver must not throw; if one does, the request still gets an answer.
template <class Kind>
utils::Result<utils::Any> SafeCall(Driver& d, App& a, const utils::Context& ctx,
                                   const typename Kind::Req& req) {
  try {
    return Kind::Call(d, a, ctx, req);
  } catch (const std::exception& e) {
    return utils::Error(e.what());
  } catch (...) {
    return utils::Error("unknown error");
  }
}

template <class Kind>
using StreamOf = OpenStream<typename Kind::Req, typename Kind::Res>;

}  // namespace

namespace {

// Answers a request at once, on the receiving thread, with a 400 and text.
template <class Kind, class Stream>
void Refuse(Stream& s, const typename Kind::Req& req, std::string text, const GroupId& group) {
  entity::GrpcResult result;
  result.Code = 400;
  result.Error = std::move(text);
  if (auto err = s.Send(Kind::Result(req, EncodeResult(result)))) {
    logger::WithContext(
        group.Into(logger::NewModuleContext(utils::Context::Background(), Kind::kModule)))
        .Errorf("{}{}", Kind::kSendErr, *err);
  }
}

}  // namespace

// Queues one request on the pool under its ordering key: the driver call (call(ctx, req))
// under the driver.timeout deadline, then the result on the request's stream. sendLog is the
// logger for a failed send; null means a logger built from the task context. A full pool
// answers at once that the driver is busy.
template <class Kind, class Stream, class Req, class Call>
void Client::submit(const std::shared_ptr<Stream>& stream, Req req, utils::Context logCtx,
                    std::shared_ptr<const logger::Logger> sendLog, Call call) {
  const std::string key = Kind::Key(req);
  auto shared = std::make_shared<const Req>(std::move(req));
  const bool queued =
      requests_->Submit(key, [s = stream, r = shared, logCtx = std::move(logCtx),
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
        if (auto err = s->Send(Kind::Result(*r, EncodeResult(result)))) {
          auto log = sendLog ? *sendLog : logger::WithContext(ctx);
          log.Errorf("{}{}", Kind::kSendErr, *err);
        }
        release();
      });
  if (!queued) {
    Refuse<Kind>(*stream, *shared,
                 fmt::format("driver busy: {} requests already waiting, try again later",
                             options_.requestQueue),
                 group_);
  }
}

// What the start stream's receive loop does with each start request: a configuration the
// framework cannot read is answered at once; the rest run in the order received. The
// device-to-table indexes follow a configuration only once the driver has taken it, so a
// refused one leaves them as they were.
template <class Stream, class Req>
void Client::beforeStart(const std::shared_ptr<Stream>& s, const Req& req) {
  auto logCtx = logger::NewModuleContext(root_, StartKind::kModule);
  auto startLog = std::make_shared<const logger::Logger>(logger::WithContext(logCtx));

  auto inst = DecodeInstance(req.config());
  if (!inst) {
    entity::GrpcResult result;
    result.Code = 400;
    result.Error = inst.error().Text();
    if (auto err = s->Send(StartKind::Result(req, EncodeResult(result)))) {
      startLog->Errorf("启动驱动(start)时(解析配置的错误)返回到驱动管理错误,{}", *err);
    }
    return;
  }
  group_.Adopt(inst->GroupId);
  logCtx = group_.Into(logCtx);
  auto call = [this, inst = std::make_shared<const entity::Instance>(std::move(*inst))](
                  const utils::Context& ctx, const Req& r) {
    return ApplyStart(ctx, driver_, app_, *index_, *inst, r.config());
  };
  submit<StartKind>(s, req, logCtx, startLog, std::move(call));
}

template <class Kind>
utils::Error Client::serve(const utils::Context& ctx, const std::shared_ptr<Conn>& conn) {
  auto md =
      grpcmeta::GetGrpcContext(ctx, cfg_.ServiceID, cfg_.Project, cfg_.Driver.ID, cfg_.Driver.Name);
  const auto closing = [] {
    return utils::Error(grpcmeta::StatusText(grpc::Status(grpc::CANCELLED, kConnClosingText)));
  };
  if (!conn) return utils::Error::Wrap(Kind::kOpenErr, closing());
  auto s = std::make_shared<StreamOf<Kind>>();
  grpcmeta::ApplyToCall(md, s->call);
  CallGuard guard(conn, &s->call);
  if (!guard.ok()) return utils::Error::Wrap(Kind::kOpenErr, closing());
  s->rw = Kind::Open(*conn->cli, &s->call);
  if (!s->rw) return utils::Error::Wrap(Kind::kOpenErr, utils::Error("stream not opened"));

  const std::size_t maxBytes = MaxRequestBytes(cfg_.DriverGrpc);
  for (;;) {
    typename Kind::Req req;
    if (!s->rw->Read(&req)) break;
    if (const std::size_t size = req.ByteSizeLong(); size > maxBytes) {
      Refuse<Kind>(*s, req,
                   fmt::format("request of {} bytes is over the limit of {} bytes "
                               "(driverGrpc.maxReceiveMB)",
                               size, maxBytes),
                   group_);
      continue;
    }
    if (const char* field = Kind::BrokenField(req)) {
      Refuse<Kind>(*s, req, fmt::format("invalid UTF-8 in field {}", field), group_);
      continue;
    }
    if constexpr (std::is_same_v<Kind, StartKind>) {
      beforeStart(s, req);
    } else {
      submit<Kind>(s, std::move(req), group_.Into(logger::NewModuleContext(root_, Kind::kModule)),
                   nullptr, [this](const utils::Context& ctx, const typename Kind::Req& r) {
                     return SafeCall<Kind>(driver_, app_, ctx, r);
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
  if (!closedSend && status.ok()) logger::Infof("{}{}", Kind::kCloseErr, "EOF");
  utils::Error cause(status.ok() ? std::string("EOF") : grpcmeta::StatusText(status));
  if (Kind::kWrapRecv) return utils::Error::Wrap(Kind::kRecvErr, cause);
  return utils::Error(Kind::kRecvErr + cause.Text());
}

utils::Error Client::SchemaStream(const utils::Context& ctx, const std::shared_ptr<Conn>& conn) {
  return serve<SchemaKind>(ctx, conn);
}
utils::Error Client::StartStream(const utils::Context& ctx, const std::shared_ptr<Conn>& conn) {
  return serve<StartKind>(ctx, conn);
}
utils::Error Client::RunStream(const utils::Context& ctx, const std::shared_ptr<Conn>& conn) {
  return serve<RunKind>(ctx, conn);
}
utils::Error Client::WriteTagStream(const utils::Context& ctx, const std::shared_ptr<Conn>& conn) {
  return serve<WriteTagKind>(ctx, conn);
}
utils::Error Client::BatchRunStream(const utils::Context& ctx, const std::shared_ptr<Conn>& conn) {
  return serve<BatchRunKind>(ctx, conn);
}
utils::Error Client::DebugStream(const utils::Context& ctx, const std::shared_ptr<Conn>& conn) {
  return serve<DebugKind>(ctx, conn);
}
utils::Error Client::HttpProxyStream(const utils::Context& ctx, const std::shared_ptr<Conn>& conn) {
  return serve<HttpProxyKind>(ctx, conn);
}

namespace {

struct Supervised {
  const char* name;
  const char* module;
  utils::Error (Client::*fn)(const utils::Context&, const std::shared_ptr<Client::Conn>&);
};

}  // namespace

void Client::startStreams(const std::shared_ptr<Generation>& gen) {
  static const Supervised kStreams[] = {
      {"schema", SchemaKind::kModule, &Client::SchemaStream},
      {"start", StartKind::kModule, &Client::StartStream},
      {"run", RunKind::kModule, &Client::RunStream},
      {"writeTag", WriteTagKind::kModule, &Client::WriteTagStream},
      {"batchRun", BatchRunKind::kModule, &Client::BatchRunStream},
      {"debug", DebugKind::kModule, &Client::DebugStream},
      {"http proxy", HttpProxyKind::kModule, &Client::HttpProxyStream},
  };
  for (const auto& stream : kStreams) {
    tasks_->Go([this, gen, &stream] {
      for (;;) {
        if (gen->lifecycle.Done()) {
          logger::Infof("关闭驱动{} stream", stream.name);
          return;
        }
        // Not derived from the lifecycle: only closing the connection cuts an open stream.
        auto ctx = group_.Into(utils::Context::Background());
        auto log = logger::WithContext(logger::NewModuleContext(ctx, stream.module));
        log.Infof("启动驱动{} stream", stream.name);
        auto err = (this->*stream.fn)(ctx, gen->conn);
        log.Errorf("驱动{} stream错误,{}", stream.name, err);
        if (auto* s = ProcessLinkStats().streams.Get(stream.name)) s->reopens.Inc();
        pause(*gen);
      }
    });
  }
}

}  // namespace driver
