/*
 * Runs a gRPC server whose handlers log what a driver sends and lets callers push requests down
 * the driver's open streams. Handlers and the public methods meet in one State: a handler appends
 * to a log under its mutex and signals a change, which wakes the callers waiting for a result or
 * condition. Requests take the other direction: Post picks the newest open stream of a kind and
 * writes through its Peer, and the driver's answer comes back through that stream's read loop into
 * the results log, where Await finds it by correlation id. State outlives the single server, so
 * logs and the chosen port remain across Stop and Start.
 */
#include "sim.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <sstream>

#include "driver/driver.grpc.pb.h"

namespace platformsim {

namespace {

// Indexed by the StreamKind value, so the order must follow the enum. The names also appear in
// generated correlation ids and error texts.
constexpr const char* kKindNames[kStreamKinds] = {"schema",   "start", "run",      "writeTag",
                                                  "batchRun", "debug", "httpProxy"};

// Keeps the logs of a long-running stand-in bounded.
constexpr std::size_t kMaxLog = 10000;

// Adds the item and drops the oldest once the log exceeds the limit: the 10001st entry pushes out
// the first. The remaining entries keep their seq. Callers hold State::mu.
template <class T>
void Append(std::deque<T>& log, T item) {
  log.push_back(std::move(item));
  if (log.size() > kMaxLog) log.pop_front();
}

Metadata MetadataOf(const grpc::ServerContext& ctx) {
  Metadata out;
  for (const auto& [k, v] : ctx.client_metadata()) {
    // The keys and values are not null-terminated, hence the explicit sizes. gRPC allows a key to
    // repeat; the map keeps the last value iterated.
    out.insert_or_assign(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  return out;
}

// Field 1 of every stream request and result is the correlation id; field 2 of every result
// carries the GrpcResult JSON.
const google::protobuf::FieldDescriptor* RequestField(const google::protobuf::Message& m) {
  // Null when the message type has no field 1; Post relies on that to reject it.
  return m.GetDescriptor()->FindFieldByNumber(1);
}

// Looks the field up by number because its name differs between the result types. The field must
// exist and be a singular string.
std::string ResultPayload(const google::protobuf::Message& m) {
  const auto* f = m.GetDescriptor()->FindFieldByNumber(2);
  return m.GetReflection()->GetString(m, f);
}

}  // namespace

const char* KindName(StreamKind kind) { return kKindNames[static_cast<int>(kind)]; }

// The match is exact and case-sensitive: "writeTag" is found, "writetag" gives nullopt.
std::optional<StreamKind> KindFromName(std::string_view name) {
  for (int i = 0; i < kStreamKinds; ++i) {
    if (name == kKindNames[i]) return static_cast<StreamKind>(i);
  }
  return std::nullopt;
}

// Turns each pair of digits, in either case, into one byte: "4a" becomes 4 * 16 + 10 = 74, the
// letter J. An odd length or any other character gives nullopt, while empty input gives an empty
// string.
std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// One open stream as the requests' writer sees it.
struct Peer {
  StreamKind kind{};
  // gRPC allows one write at a time on a stream, so writers take this first. It also guards alive.
  std::mutex writeMu;
  // Cleared before the stream's handler returns; after that write must not be called, as it uses
  // the handler's stream object.
  bool alive = true;
  std::function<bool(const google::protobuf::Message&)> write;
};

// Everything the handlers and the public methods share, guarded by mu. Blocking work such as
// stream writes and server shutdown is done without holding mu, because handlers need it to make
// progress.
struct Sim::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // One counter for all four logs, so entries of different logs can be put in order of arrival.
  std::uint64_t seq = 0;
  // Lets WaitUntil notice a change that happened while it was not waiting on cv.
  std::uint64_t changes = 0;
  // Source of generated correlation ids, shared by all stream kinds.
  std::uint64_t nextId = 0;
  HealthSetting health;
  ReportReply reply;
  std::deque<HealthCall> healthCalls;
  std::deque<StreamOpen> opens;
  std::deque<Report> reports;
  std::deque<Result> results;
  // The open streams by kind, oldest first. The shared ownership keeps a Peer valid for a Post
  // that picked it just before its stream ended.
  std::vector<std::shared_ptr<Peer>> peers[kStreamKinds];
  // Null while stopped.
  std::unique_ptr<grpc::Server> server;
  // 0 until the first successful start, then kept across Stop so that the next start can reuse it.
  int port = 0;
  std::string startFile;

  // Callers hold mu.
  void Changed() {
    ++changes;
    cv.notify_all();
  }
};

// The gRPC side. Its methods run on gRPC's threads, possibly several at once, so they touch the
// shared state only under mu.
class Sim::Service final : public driver::DriverService::Service {
 public:
  explicit Service(Sim::State& st) : st_(st) {}

  grpc::Status HealthCheck(grpc::ServerContext* ctx, const driver::HealthCheckRequest* req,
                           driver::HealthCheckResponse* rsp) override {
    HealthSetting h;
    {
      std::lock_guard lock(st_.mu);
      // Copied together with the logging, so the answer built after the lock is released uses one
      // consistent setting. Calls that are then refused are logged too.
      h = st_.health;
      Append(st_.healthCalls, HealthCall{++st_.seq, ctx->peer(), req->service(), MetadataOf(*ctx)});
      st_.Changed();
    }
    if (h.fail) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "health check refused");
    rsp->set_status(static_cast<driver::HealthCheckResponse::ServingStatus>(h.status));
    for (const auto& [code, message] : h.errors) {
      auto* e = rsp->add_errors();
      e->set_code(static_cast<driver::Error::ErrorCode>(code));
      e->set_message(message);
    }
    return grpc::Status::OK;
  }

  grpc::Status Event(grpc::ServerContext* ctx, const driver::Request* req,
                     driver::Response* rsp) override {
    return report("Event", *ctx, *req, *rsp);
  }
  grpc::Status CommandLog(grpc::ServerContext* ctx, const driver::Request* req,
                          driver::Response* rsp) override {
    return report("CommandLog", *ctx, *req, *rsp);
  }
  grpc::Status UpdateTableData(grpc::ServerContext* ctx, const driver::Request* req,
                               driver::Response* rsp) override {
    return report("UpdateTableData", *ctx, *req, *rsp);
  }

  grpc::Status SchemaStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::SchemaRequest, driver::SchemaResult>* rw) override {
    return serve(StreamKind::Schema, ctx, rw);
  }
  grpc::Status StartStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::StartRequest, driver::StartResult>* rw) override {
    return serve(StreamKind::Start, ctx, rw);
  }
  grpc::Status RunStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) override {
    return serve(StreamKind::Run, ctx, rw);
  }
  grpc::Status WriteTagStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) override {
    return serve(StreamKind::WriteTag, ctx, rw);
  }
  grpc::Status BatchRunStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::BatchRunRequest, driver::BatchRunResult>* rw) override {
    return serve(StreamKind::BatchRun, ctx, rw);
  }
  grpc::Status DebugStream(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<driver::Debug, driver::Debug>* rw) override {
    return serve(StreamKind::Debug, ctx, rw);
  }
  grpc::Status HttpProxyStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::HttpProxyRequest, driver::HttpProxyResult>* rw) override {
    return serve(StreamKind::HttpProxy, ctx, rw);
  }

 private:
  grpc::Status report(const char* method, const grpc::ServerContext& ctx,
                      const driver::Request& req, driver::Response& rsp) {
    // One lock covers both the log entry and the reply, so a concurrent SetReportReply cannot mix
    // old and new fields in one answer.
    std::lock_guard lock(st_.mu);
    Append(st_.reports, Report{++st_.seq, method, req.project(), req.data(), MetadataOf(ctx)});
    rsp.set_status(st_.reply.status);
    rsp.set_code(st_.reply.code);
    rsp.set_info(st_.reply.info);
    rsp.set_detail(st_.reply.detail);
    rsp.set_result(st_.reply.result);
    st_.Changed();
    return grpc::Status::OK;
  }

  // The life of one stream: register a Peer, send the start configuration if this is a start
  // stream, log results until reading ends, then retire the Peer. gRPC ends the stream when this
  // returns, so the thread stays in the read loop for as long as the stream is open.
  template <class Req, class Res>
  grpc::Status serve(StreamKind kind, grpc::ServerContext* ctx,
                     grpc::ServerReaderWriter<Req, Res>* rw) {
    auto peer = std::make_shared<Peer>();
    peer->kind = kind;
    // Hides the request type, so one Peer type serves all kinds. The cast is valid only for a
    // message of type Req: Post compares descriptors first, and the start block below builds a
    // StartRequest itself.
    peer->write = [rw](const google::protobuf::Message& m) {
      return rw->Write(static_cast<const Req&>(m));
    };
    std::string startFile;
    {
      std::lock_guard lock(st_.mu);
      Append(st_.opens, StreamOpen{++st_.seq, kind, ctx->peer(), MetadataOf(*ctx)});
      // From here on Post can pick this stream and OpenCount counts it.
      st_.peers[static_cast<int>(kind)].push_back(peer);
      startFile = st_.startFile;
      st_.Changed();
    }
    if (kind == StreamKind::Start && !startFile.empty()) {
      // Read again at each open, so an edited file takes effect on the next start stream. If it
      // cannot be opened, nothing is sent and the stream stays open.
      std::ifstream in(startFile, std::ios::binary);
      if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        driver::StartRequest req;
        {
          // mu is held just for the counter and released before the write, which may block.
          std::lock_guard lock(st_.mu);
          req.set_request(fmt::format("start-{}", ++st_.nextId));
        }
        req.set_config(text.str());
        std::lock_guard lock(peer->writeMu);
        peer->write(req);
      }
    }
    Res res;
    // Read returns false once the driver has finished sending or the call is cancelled, for
    // example by Stop.
    while (rw->Read(&res)) {
      std::lock_guard lock(st_.mu);
      Append(st_.results, Result{++st_.seq, kind, res.request(), ResultPayload(res)});
      st_.Changed();
    }
    {
      // Waits for a write in progress, then marks the stream dead. A Post that already holds this
      // Peer sees the flag instead of writing through rw after the handler has returned.
      std::lock_guard w(peer->writeMu);
      peer->alive = false;
    }
    std::lock_guard lock(st_.mu);
    auto& list = st_.peers[static_cast<int>(kind)];
    list.erase(std::remove(list.begin(), list.end(), peer), list.end());
    st_.Changed();
    return grpc::Status::OK;
  }

  Sim::State& st_;
};

Sim::Sim(Options options, TLSOptions tls)
    : options_(std::move(options)), tls_(std::move(tls)), state_(std::make_unique<State>()) {
  // Handlers reach State but not options_, so the file name is copied there.
  state_->startFile = options_.startFile;
}

Sim::~Sim() { Stop(); }

namespace {

utils::Result<std::string> ReadPem(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return utils::Error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Without a certificate file the server speaks plain text and the other TLS options are not looked
// at. requireClientCert counts only together with clientCAFile.
utils::Result<std::shared_ptr<grpc::ServerCredentials>> ServerCredentials(const TLSOptions& tls) {
  if (tls.certFile.empty()) return grpc::InsecureServerCredentials();
  auto cert = ReadPem(tls.certFile);
  if (!cert) return cert.error();
  // With no key file given, the key is read from the certificate file, which then has to hold
  // both.
  auto key = ReadPem(tls.keyFile.empty() ? tls.certFile : tls.keyFile);
  if (!key) return key.error();
  grpc::SslServerCredentialsOptions o(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  o.pem_key_cert_pairs.push_back({*key, *cert});
  if (!tls.clientCAFile.empty()) {
    auto ca = ReadPem(tls.clientCAFile);
    if (!ca) return ca.error();
    o.pem_root_certs = *ca;
    o.client_certificate_request = tls.requireClientCert
                                       ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                                       : GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  return grpc::SslServerCredentials(o);
}

}  // namespace

// Does nothing when already serving. The new server is stored only after it is up, so a failed
// start leaves the state unchanged and can be tried again. An empty return means success.
utils::Status Sim::Start() {
  std::string address = options_.grpcAddress;
  {
    std::lock_guard lock(state_->mu);
    if (state_->server) return std::nullopt;
    if (state_->port != 0) {
      // Serve again on the port chosen the first time.
      address = address.substr(0, address.rfind(':')) + ":" + std::to_string(state_->port);
    }
  }
  int port = 0;
  // A fresh service per server: the previous server may still be tearing down.
  auto service = std::make_unique<Service>(*state_);
  grpc::ServerBuilder builder;
  auto creds = ServerCredentials(tls_);
  if (!creds) return creds.error();
  builder.AddListeningPort(address, *creds, &port);
  builder.RegisterService(service.get());
  auto server = builder.BuildAndStart();
  // BuildAndStart reports failure with a null server; port stays 0 when the address could not be
  // bound.
  if (!server || port == 0) return utils::Error("cannot serve gRPC on " + address);
  std::lock_guard lock(state_->mu);
  service_ = std::move(service);
  state_->server = std::move(server);
  state_->port = port;
  state_->Changed();
  return std::nullopt;
}

// Takes the server out of the state under the lock, so a second call, such as the destructor's,
// finds none and returns.
void Sim::Stop() {
  std::unique_ptr<grpc::Server> server;
  {
    std::lock_guard lock(state_->mu);
    server = std::move(state_->server);
  }
  if (!server) return;
  // Ends the open streams at once instead of waiting for the driver to close them.
  server->Shutdown(std::chrono::system_clock::now());
  // Handlers lock mu on their way out, so waiting while holding it would deadlock.
  server->Wait();
  std::lock_guard lock(state_->mu);
  // Signalled after the handlers have finished, so a waiter that checks OpenCount sees the streams
  // gone.
  state_->Changed();
}

bool Sim::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->server != nullptr;
}

// The port really bound; still the last one after Stop, and 0 before the first successful start.
int Sim::Port() const {
  std::lock_guard lock(state_->mu);
  return state_->port;
}

void Sim::SetHealth(HealthSetting h) {
  std::lock_guard lock(state_->mu);
  // Applies from the next health check on; checks already answered are not affected.
  state_->health = std::move(h);
  state_->Changed();
}

HealthSetting Sim::Health() const {
  std::lock_guard lock(state_->mu);
  return state_->health;
}

void Sim::SetReportReply(ReportReply r) {
  std::lock_guard lock(state_->mu);
  state_->reply = std::move(r);
}

ReportReply Sim::GetReportReply() const {
  std::lock_guard lock(state_->mu);
  return state_->reply;
}

// Reads the file at each call, so this is its present content, which may differ from what an open
// start stream was sent.
std::optional<std::string> Sim::StartConfig() const {
  if (options_.startFile.empty()) return std::nullopt;
  std::ifstream in(options_.startFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns a copy, oldest first, as the log accessors below do, so the caller can use it while
// handlers keep appending.
std::vector<HealthCall> Sim::HealthCalls() const {
  std::lock_guard lock(state_->mu);
  return {state_->healthCalls.begin(), state_->healthCalls.end()};
}

std::vector<StreamOpen> Sim::Opens() const {
  std::lock_guard lock(state_->mu);
  return {state_->opens.begin(), state_->opens.end()};
}

std::vector<Report> Sim::Reports() const {
  std::lock_guard lock(state_->mu);
  return {state_->reports.begin(), state_->reports.end()};
}

std::vector<Result> Sim::Results() const {
  std::lock_guard lock(state_->mu);
  return {state_->results.begin(), state_->results.end()};
}

int Sim::OpenCount(StreamKind kind) const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(state_->peers[static_cast<int>(kind)].size());
}

// Runs pred on the caller's thread without holding mu, since the accessors it may call lock that
// mutex themselves.
bool Sim::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(state_->mu);
      // Read before pred runs: a change that arrives during the check makes the counter differ
      // from seen, so the wait below returns at once instead of missing it.
      seen = state_->changes;
    }
    if (pred()) return true;
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_until(lock, deadline, [&] { return state_->changes != seen; })) {
      lock.unlock();
      // One last check after the deadline, so pred's final answer counts even with a timeout of
      // zero.
      return pred();
    }
  }
}

std::unique_ptr<google::protobuf::Message> Sim::NewRequest(StreamKind kind) {
  switch (kind) {
    case StreamKind::Schema:
      return std::make_unique<driver::SchemaRequest>();
    case StreamKind::Start:
      return std::make_unique<driver::StartRequest>();
    case StreamKind::Run:
    // Both kinds carry the same message type, so Post accepts a RunRequest for either.
    case StreamKind::WriteTag:
      return std::make_unique<driver::RunRequest>();
    case StreamKind::BatchRun:
      return std::make_unique<driver::BatchRunRequest>();
    case StreamKind::Debug:
      return std::make_unique<driver::Debug>();
    case StreamKind::HttpProxy:
      return std::make_unique<driver::HttpProxyRequest>();
  }
  return nullptr;
}

// Works in three steps: check the type, choose stream and id under mu, then write under the
// stream's own lock. The id is stored in the caller's message, which is therefore changed even if
// the write then fails.
utils::Result<std::string> Sim::Post(StreamKind kind, google::protobuf::Message& request,
                                     bool keepEmptyId) {
  const auto* idField = RequestField(request);
  // Compares descriptors because the Peer's write casts without checking.
  if (idField == nullptr || request.GetDescriptor() != NewRequest(kind)->GetDescriptor()) {
    return utils::Error(fmt::format("not a {} request", KindName(kind)));
  }
  std::shared_ptr<Peer> peer;
  std::string id = request.GetReflection()->GetString(request, idField);
  {
    std::lock_guard lock(state_->mu);
    const auto& list = state_->peers[static_cast<int>(kind)];
    if (list.empty()) return utils::Error(fmt::format("no {} stream is open", KindName(kind)));
    // The newest is last, so after a reconnect requests go to the new stream even if the old one
    // has not ended yet.
    peer = list.back();
    // With the counter at 7, an empty id on the run stream becomes "run-8". The counter is shared,
    // so the numbers of one kind may have gaps.
    if (id.empty() && !keepEmptyId) id = fmt::format("{}-{}", KindName(kind), ++state_->nextId);
  }
  request.GetReflection()->SetString(&request, idField, id);
  // mu is already released, so a slow write holds up writers of this stream but not the handlers
  // or accessors.
  std::lock_guard lock(peer->writeMu);
  // The stream may have ended between the lookup and this lock.
  if (!peer->alive || !peer->write(request)) {
    return utils::Error(fmt::format("the {} stream ended", KindName(kind)));
  }
  return id;
}

// Checks the log before waiting, so a result that arrived between Post and this call is found. The
// result stays in the log and can be awaited again.
utils::Result<Result> Sim::Await(StreamKind kind, const std::string& request,
                                 std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  const Result* found = nullptr;
  auto match = [&] {
    // Searches from the newest, so if an id was used more than once the latest result is returned.
    for (auto it = state_->results.rbegin(); it != state_->results.rend(); ++it) {
      if (it->kind == kind && it->request == request) {
        found = &*it;
        return true;
      }
    }
    return false;
  };
  if (!state_->cv.wait_for(lock, timeout, match)) {
    return utils::Error(
        fmt::format("no result for {} request {} in time", KindName(kind), request));
  }
  // found points into the deque; the copy is made while lock is still held, before a handler can
  // drop the entry.
  return *found;
}

// Waits for the id Post returned, which may be a generated one. A failed Post returns at once, and
// the timeout covers the wait for the result, not the write.
utils::Result<Result> Sim::Call(StreamKind kind, google::protobuf::Message& request,
                                std::chrono::milliseconds timeout) {
  auto id = Post(kind, request);
  if (!id) return id.error();
  return Await(kind, *id, timeout);
}

}  // namespace platformsim
