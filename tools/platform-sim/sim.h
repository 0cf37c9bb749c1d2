// A stand-in for the platform's driver-management service: a gRPC server that answers health
// checks with a status chosen by the caller, records the metadata of every stream open and
// health call, serves the seven command streams, sends a start configuration when the start
// stream opens, and accepts the three unary reports. Tests run it in-process; the
// platform-sim program puts an HTTP interface in front of it.
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"

namespace platformsim {

enum class StreamKind { Schema, Start, Run, WriteTag, BatchRun, Debug, HttpProxy };
inline constexpr int kStreamKinds = 7;

// "schema", "start", "run", "writeTag", "batchRun", "debug", "httpProxy".
const char* KindName(StreamKind kind);
std::optional<StreamKind> KindFromName(std::string_view name);

using Metadata = std::map<std::string, std::string>;

// How health checks are answered.
struct HealthSetting {
  int status = 1;  // ServingStatus number: 0 UNKNOWN, 1 SERVING, 2 NOT_SERVING, 3 SERVICE_UNKNOWN
  bool fail = false;                                // answer with an UNAVAILABLE error instead
  std::vector<std::pair<int, std::string>> errors;  // (ErrorCode number, message)
};

struct HealthCall {
  std::uint64_t seq = 0;
  std::string peer;  // the caller's address: one per connection
  std::string service;
  Metadata metadata;
};

struct StreamOpen {
  std::uint64_t seq = 0;
  StreamKind kind{};
  std::string peer;
  Metadata metadata;
};

struct Report {
  std::uint64_t seq = 0;
  std::string method;  // "Event", "CommandLog" or "UpdateTableData"
  std::string project;
  std::string data;
  Metadata metadata;
};

// The answer given to the unary reports.
struct ReportReply {
  bool status = true;
  std::int32_t code = 200;
  std::string info;
  std::string detail;
  std::string result = "{}";
};

// One result the driver sent on a stream.
struct Result {
  std::uint64_t seq = 0;
  StreamKind kind{};
  std::string request;
  std::string message;  // the GrpcResult JSON ("message" or "data" field)
};

// Serving gRPC over TLS: the server's certificate and key (PEM files), and the authorities
// that sign client certificates. Plain text when certFile is empty.
struct TLSOptions {
  std::string certFile;
  std::string keyFile;
  std::string clientCAFile;        // empty: client certificates are not asked for
  bool requireClientCert = false;  // with clientCAFile: refuse clients without one
};

struct Options {
  std::string grpcAddress = "127.0.0.1:9224";  // port 0 picks a free port
  std::string startFile;  // sent on every start stream open and on request; empty: none
};

// Decodes a hex metadata value; nullopt when it is not hex.
std::optional<std::string> HexDecode(std::string_view hex);

class Sim {
 public:
  explicit Sim(Options options, TLSOptions tls = {});
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  // Starts serving; when the address asked for port 0, later starts reuse the chosen port.
  utils::Status Start();
  // Stops serving: every open stream and call ends. Start may be called again.
  void Stop();
  bool Running() const;
  int Port() const;

  void SetHealth(HealthSetting h);
  HealthSetting Health() const;
  void SetReportReply(ReportReply r);
  ReportReply GetReportReply() const;
  // The start configuration file's content; nullopt when none is configured or unreadable.
  std::optional<std::string> StartConfig() const;

  std::vector<HealthCall> HealthCalls() const;
  std::vector<StreamOpen> Opens() const;
  std::vector<Report> Reports() const;
  std::vector<Result> Results() const;
  // Streams of this kind open now.
  int OpenCount(StreamKind kind) const;

  // Waits until pred holds or the time is up; pred is checked again after every recorded
  // change and may call the accessors above.
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

  // Writes a request on the newest open stream of its kind. An empty correlation id is
  // replaced by a fresh one unless keepEmptyId is set. Returns the correlation id used.
  utils::Result<std::string> Post(StreamKind kind, google::protobuf::Message& request,
                                  bool keepEmptyId = false);
  // Posts and waits for the result under the same correlation id.
  utils::Result<Result> Call(StreamKind kind, google::protobuf::Message& request,
                             std::chrono::milliseconds timeout);
  // The result under this correlation id, waiting for it.
  utils::Result<Result> Await(StreamKind kind, const std::string& request,
                              std::chrono::milliseconds timeout);

  // Builds an empty request message of the kind (for Post/Call).
  static std::unique_ptr<google::protobuf::Message> NewRequest(StreamKind kind);

  struct State;
  class Service;

 private:
  Options options_;
  TLSOptions tls_;
  std::unique_ptr<State> state_;
  std::unique_ptr<Service> service_;
};

}  // namespace platformsim
