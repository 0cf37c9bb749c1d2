// Internals of the platform link shared by its source files.
#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "driver/driver.grpc.pb.h"
#include "driver/entity/entity.h"
#include "driver/link/platform_client.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/task_group.h"

namespace driver {

inline constexpr const char* kConnClosingText = "grpc: the client connection is closing";

// One connection with its typed client. gRPC C++ has no close for a channel, so every call
// made on it registers its context here and Close cancels them all: open streams and calls
// fail at once, and new ones fail before they start.
struct PlatformClient::Conn {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<DriverService::Stub> cli;

  // False once closed: the call must not be made.
  bool Register(grpc::ClientContext* call) {
    std::lock_guard lock(mu);
    if (closed) return false;
    calls.insert(call);
    return true;
  }
  void Unregister(grpc::ClientContext* call) {
    std::lock_guard lock(mu);
    calls.erase(call);
  }
  bool Closed() const {
    std::lock_guard lock(mu);
    return closed;
  }
  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    for (auto* call : calls) call->TryCancel();
  }

 private:
  mutable std::mutex mu;
  bool closed = false;
  std::set<grpc::ClientContext*> calls;
};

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

// One kind of command stream: its name, how it is opened, the driver call, the answer, the
// ordering key of its requests and the check of their text fields. The texts that follow a
// pattern are built from the name.
template <class Rq, class Rs>
struct StreamKind {
  using Req = Rq;
  using Res = Rs;
  const char* name;
  const char* module;   // the log module of its requests
  const char* sendErr;  // logged before the reason an answer could not be sent
  bool wrapRecv;        // the end of the stream is "<RecvErr>: <cause>", else "<RecvErr><cause>"
  std::unique_ptr<grpc::ClientReaderWriter<Res, Req>> (*open)(DriverService::Stub&,
                                                              grpc::ClientContext*);
  utils::Result<utils::Any> (*call)(Driver&, App&, const utils::Context&, const Req&);
  Res (*result)(const Req&, std::string text);
  std::string (*key)(const char* name, const Req&);  // empty: no order among requests
  const char* (*brokenField)(const Req&);            // the first text field not UTF-8, or null

  std::string OpenErr() const { return std::string(name) + " stream err,"; }
  std::string RecvErr() const { return std::string(name) + " stream err, "; }
  std::string CloseErr() const { return std::string(name) + " stream close err,"; }
};

// Every text of one stream kind, as logged or answered.
struct StreamTexts {
  std::string name, module, openErr, recvErr, closeErr, sendErr;
  bool wrapRecv = false;
};
// The seven kinds in the order their supervisors start.
std::vector<StreamTexts> StreamKindTexts();

// Keeps a call registered with its connection for the guard's lifetime.
class CallGuard {
 public:
  CallGuard(std::shared_ptr<PlatformClient::Conn> conn, grpc::ClientContext* call)
      : conn_(std::move(conn)), call_(call), ok_(conn_->Register(call)) {}
  ~CallGuard() {
    if (ok_) conn_->Unregister(call_);
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  std::shared_ptr<PlatformClient::Conn> conn_;
  grpc::ClientContext* call_;
  bool ok_;
};

// One start of the link: its lifecycle context, the cancel action ("clean") and the
// connection its tasks use.
struct PlatformClient::Generation {
  utils::Context lifecycle;
  utils::CancelFunc clean;
  std::shared_ptr<Conn> conn;
};

// Threads started by the client (the health task, the stream supervisors).
class PlatformClient::Tasks : public utils::TaskGroup {};

// HTTP headers of a proxied request (a JSON object of name to list of values); empty input
// gives no headers.
utils::Result<entity::Header> DecodeHeaders(std::string_view headers);
// The JSON of a GrpcResult; empty when the result cannot be encoded.
std::string EncodeResult(const entity::GrpcResult& r);

// The settings in force: zero request time, retry count and wait time take their defaults.
std::int32_t HealthRequestTime(const DriverGrpcConfig& g);
std::int32_t HealthRetry(const DriverGrpcConfig& g);
std::int32_t WaitTime(const DriverGrpcConfig& g);
// Largest request the streams take (driverGrpc.maxReceiveMB); gRPC itself takes twice that,
// so a request somewhat over it is still read and answered.
std::size_t MaxRequestBytes(const DriverGrpcConfig& g);

}  // namespace driver
