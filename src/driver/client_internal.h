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

#include "driver/client.h"
#include "driver/driver.grpc.pb.h"
#include "driver/entity/entity.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/task_group.h"

namespace driver {

inline constexpr const char* kConnClosingText = "grpc: the client connection is closing";

// One connection with its typed client. gRPC C++ has no close for a channel, so every call
// made on it registers its context here and Close cancels them all: open streams and calls
// fail at once, and new ones fail before they start.
struct Client::Conn {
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

// Keeps a call registered with its connection for the guard's lifetime.
class CallGuard {
 public:
  CallGuard(std::shared_ptr<Client::Conn> conn, grpc::ClientContext* call)
      : conn_(std::move(conn)), call_(call), ok_(conn_->Register(call)) {}
  ~CallGuard() {
    if (ok_) conn_->Unregister(call_);
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  std::shared_ptr<Client::Conn> conn_;
  grpc::ClientContext* call_;
  bool ok_;
};

// One start of the link: its lifecycle context, the cancel action ("clean") and the
// connection its tasks use.
struct Client::Generation {
  utils::Context lifecycle;
  utils::CancelFunc clean;
  std::shared_ptr<Conn> conn;
};

// Threads started by the client (the health task, the stream supervisors).
class Client::Tasks : public utils::TaskGroup {};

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
