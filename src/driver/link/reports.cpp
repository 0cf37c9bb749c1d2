// Unary reports to the driver-management service: events, command run logs and table record
// updates. They run on the caller's task with the caller's context, unchanged.
#include <fmt/format.h>

#include <stop_token>

#include "driver/link/metadata.h"
#include "driver/link/platform_client.h"
#include "driver/link/platform_client_internal.h"
#include "utils/json/json.h"

namespace driver {

template <class Req, class Rsp, class Method>
utils::Status PlatformClient::unary(const utils::Context& ctx, Method method, std::string data,
                                    std::string* result) {
  auto conn = currentConn();
  const auto closing = [] {
    return utils::Error(grpcmeta::StatusText(grpc::Status(grpc::CANCELLED, kConnClosingText)));
  };
  if (!conn) return closing();
  Req req;
  req.set_project(cfg_.Project);
  req.set_data(std::move(data));
  grpc::ClientContext call;
  grpcmeta::ApplyToCall(ctx, call);
  CallGuard guard(conn, &call);
  if (!guard.ok()) return closing();
  std::stop_callback onCancel(ctx.StopToken(), [&call] { call.TryCancel(); });
  Rsp rsp;
  auto status = ((*conn->cli).*method)(&call, req, &rsp);
  if (!status.ok()) {
    if (conn->Closed() && status.error_code() == grpc::CANCELLED) return closing();
    return utils::Error(grpcmeta::StatusText(status, ctx));
  }
  if (!rsp.status()) return utils::Error(rsp.info());
  if (result != nullptr) *result = rsp.result();
  return std::nullopt;
}

namespace {

using Stub = DriverService::Stub;
using UnaryMethod = grpc::Status (Stub::*)(grpc::ClientContext*, const Request&, Response*);

// The record's JSON, or the encoding error.
template <class F>
utils::Result<std::string> Encode(F write) {
  std::string out;
  utils::json::Writer w(out);
  w.BeginObject();
  write(w);
  w.EndObject();
  if (w.Err()) return *w.Err();
  return out;
}

}  // namespace

utils::Status PlatformClient::WriteEvent(const utils::Context& ctx, const entity::Event& event) {
  if (event.Table.empty() || event.ID.empty() || event.EventID.empty()) {
    return utils::Error("表、资产或事件ID为空");
  }
  auto data = Encode([&](utils::json::Writer& w) {
    w.Key("table");
    w.String(event.Table);
    w.Key("id");
    w.String(event.ID);
    w.Key("eventId");
    w.String(event.EventID);
    w.Key("time");
    w.Int(event.UnixTime);
    w.Key("data");
    w.Value(event.Data);
  });
  if (!data) return data.error();
  return unary<Request, Response>(ctx, static_cast<UnaryMethod>(&Stub::Event), std::move(*data),
                                  nullptr);
}

utils::Status PlatformClient::RunLog(const utils::Context& ctx, const entity::Log& log) {
  if (log.SerialNo.empty()) return utils::Error("流水号为空");
  auto data = Encode([&](utils::json::Writer& w) {
    w.Key("serialNo");
    w.String(log.SerialNo);
    w.Key("status");
    w.String(log.Status);
    w.Key("time");
    w.Int(log.UnixTime);
    w.Key("desc");
    w.String(log.Desc);
  });
  if (!data) return data.error();
  return unary<Request, Response>(ctx, static_cast<UnaryMethod>(&Stub::CommandLog),
                                  std::move(*data), nullptr);
}

utils::Status PlatformClient::UpdateTableData(const utils::Context& ctx,
                                              const entity::TableData& data, utils::Any* result) {
  if (data.TableID.empty() || data.ID.empty()) return utils::Error("表或记录id为空");
  auto body = Encode([&](utils::json::Writer& w) {
    w.Key("table");
    w.String(data.TableID);
    w.Key("id");
    w.String(data.ID);
    w.Key("data");
    w.Value(utils::Any(data.Data));
  });
  if (!body) return body.error();
  std::string answer;
  if (auto err = unary<Request, Response>(ctx, static_cast<UnaryMethod>(&Stub::UpdateTableData),
                                          std::move(*body), &answer)) {
    return err;
  }
  // The platform has applied the update; an answer the holder cannot take is still an error,
  // and only an object is an answer to an update.
  auto parsed = utils::json::Parse(answer);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) {
    return utils::Error(
        fmt::format("json: cannot unmarshal {} into value of type map[string]interface {{}}",
                    utils::json::KindName(*parsed)));
  }
  if (result != nullptr) *result = utils::json::ToAny(*parsed);
  return std::nullopt;
}

}  // namespace driver
