#include "harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "support/http_client.h"
#include "support/wait.h"

namespace e2e {
namespace {

using testing_support::PollUntil;

// The process id keeps parallel test processes apart and the counter keeps calls within one apart:
// process 4711 gets "4711-0", then "4711-1". An MQTT broker drops a connected client when another
// arrives with the same client id.
std::string Unique() {
  static std::atomic<int> n{0};
  return std::to_string(::getpid()) + "-" + std::to_string(n.fetch_add(1));
}

}  // namespace

fs::path SourceFile(const std::string& relative) { return fs::path(OD_SOURCE_DIR) / relative; }

// ---- Platform --------------------------------------------------------------------------

Platform::Platform(fs::path startFile, fs::path dir, int grpcPort)
    : startFile_(std::move(startFile)), dir_(std::move(dir)), grpcPort_(grpcPort) {
  // Construction returns with both ports known, or throws.
  Start();
}

void Platform::Start() {
  // Each run logs to a new name (platform-sim-1.log, then platform-sim-2.log), so the port search
  // below cannot match lines of an earlier run.
  const fs::path out = dir_ / ("platform-sim-" + std::to_string(++runs_) + ".log");
  // The gRPC port is passed back in on a later Start, but HTTP asks for port 0 each time, so
  // HttpPort may differ after a restart.
  proc_ = std::make_unique<Process>(
      std::vector<std::string>{OD_PLATFORM_SIM_BIN, "--grpc",
                               "127.0.0.1:" + std::to_string(grpcPort_), "--http", "127.0.0.1:0",
                               "--start", startFile_.string()},
      testing_support::ProcessOptions::ToFile(out));
  static const std::regex grpcLine(R"(platform-sim gRPC 127\.0\.0\.1:(\d+))");
  static const std::regex httpLine(R"(platform-sim HTTP 127\.0\.0\.1:(\d+))");
  int grpc = 0, http = 0;
  const bool up = PollUntil(
      [&] {
        const std::string text = ReadFile(out);
        std::smatch g, h;
        if (std::regex_search(text, g, grpcLine) && std::regex_search(text, h, httpLine)) {
          grpc = std::stoi(g[1]);
          http = std::stoi(h[1]);
          return true;
        }
        // A child that has exited ends the wait at once instead of using up the 20 s. The ports
        // are still 0 then, which the check below turns into an exception.
        return !proc_->Running();
      },
      20s);
  if (!up || grpc == 0) {
    throw std::runtime_error("platform-sim did not start: " + ReadFile(out));
  }
  // Stored only on success, so a failed Start leaves the earlier port numbers in place.
  grpcPort_ = grpc;
  httpPort_ = http;
}

// Does nothing when no process is held, so a second call is harmless. The ports stay set, which
// lets a later Start ask for the same gRPC port. An unclean exit marks the test as failed but lets
// it go on.
void Platform::Stop() {
  if (!proc_) return;
  auto st = proc_->Stop(SIGTERM, 20s);
  EXPECT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << "platform-sim did not stop cleanly";
  proc_.reset();
}

Platform::Answer Platform::Post(const std::string& path, const std::string& body, int timeoutS) {
  testing_support::HttpClient cli(httpPort_);
  cli.Timeout(std::chrono::seconds(timeoutS + 5));
  auto res = cli.Post(path + "?timeout=" + std::to_string(timeoutS), body, "application/json");
  if (!res) return {};
  return {res->status, res->body};
}

Platform::Answer Platform::Get(const std::string& path) {
  testing_support::HttpClient cli(httpPort_);
  auto res = cli.Get(path);
  if (!res) return {};
  return {res->status, res->body};
}

bool Platform::WaitStreamsOpen(std::chrono::milliseconds timeout) {
  return PollUntil(
      [&] {
        auto a = Get("/status");
        if (a.status != 200) return false;
        // With exceptions off, a bad body gives a discarded value, which is not an object and so
        // means another poll.
        auto j = Json::parse(a.body, nullptr, false);
        if (!j.is_object() || !j.contains("open")) return false;
        for (const auto& [kind, n] : j["open"].items()) {
          if (!n.is_number() || n.get<int>() < 1) return false;
        }
        // The loop passes on an empty object, so the number of kinds must be checked as well.
        return j["open"].size() == 7;
      },
      timeout);
}

// ---- Inbox -----------------------------------------------------------------------------

Inbox::Inbox(std::function<std::optional<testing_mq::Received>()> next) : next_(std::move(next)) {
  // Started in the constructor body, when the mutex, condition variable and list already exist. A
  // stop request is noticed only between two calls of next_, so next_ must return regularly even
  // without a message.
  thread_ = std::jthread([this](std::stop_token st) {
    while (!st.stop_requested()) {
      auto r = next_();
      if (!r) continue;
      // Parsed before the lock is taken, so readers wait only for the append.
      Message m{r->topic, r->payload, Json::parse(r->payload, nullptr, false),
                std::chrono::steady_clock::now()};
      if (m.json.is_discarded()) m.json = nullptr;
      {
        std::lock_guard lk(mu_);
        messages_.push_back(std::move(m));
      }
      cv_.notify_all();
    }
  });
}

// May take as long as one call of next_. The thread has to be joined before the members it uses
// are destroyed.
Inbox::~Inbox() {
  thread_.request_stop();
  thread_.join();
}

std::size_t Inbox::Size() {
  std::lock_guard lk(mu_);
  return messages_.size();
}

std::vector<Inbox::Message> Inbox::Since(std::size_t from) {
  std::lock_guard lk(mu_);
  // An index at or past the end gives an empty list instead of an invalid iterator range.
  if (from >= messages_.size()) return {};
  return {messages_.begin() + static_cast<std::ptrdiff_t>(from), messages_.end()};
}

std::optional<Inbox::Message> Inbox::WaitFor(std::size_t from,
                                             const std::function<bool(const Message&)>& pred,
                                             std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // Kept outside the predicate so that each message is tested once, however often the wait wakes.
  // With from 3 and five messages, 3 and 4 are tested first and the next wake begins at 5.
  std::size_t i = from;
  std::optional<Message> found;
  // Messages already present are tested before any sleep. pred runs with mu_ held, so it must not
  // call Size, Since or WaitFor on this inbox.
  cv_.wait_for(lk, timeout, [&] {
    for (; i < messages_.size(); ++i) {
      if (pred(messages_[i])) {
        found = messages_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

// ---- brokers ---------------------------------------------------------------------------

testing_support::MosquittoOptions KeepsSessions() {
  testing_support::MosquittoOptions o;
  o.persistent = true;
  o.queueQos0 = true;
  return o;
}

PersistentSubscriber::PersistentSubscriber(int port, const std::string& filter)
    : sub_(port, filter, {"od-e2e-sub-" + Unique(), false, 5}) {}

PersistentSubscriber::~PersistentSubscriber() = default;

std::optional<testing_mq::Received> PersistentSubscriber::Next(std::chrono::milliseconds timeout) {
  return sub_.Next(timeout);
}

// ---- Driver ----------------------------------------------------------------------------

Driver::Driver(const fs::path& dir, const std::string& project, int grpcPort, BrokerSetting broker,
               const fs::path& simFile, std::vector<std::string> env,
               std::vector<std::string> wrap) {
  const fs::path etc = dir / "etc";
  fs::create_directories(etc);
  std::ostringstream c;
  c << "serviceId: e2e-service\n"
    << "project: " << project << "\n"
    << "driver: {id: opcda-e2e, name: opcda}\n"
    << "driverGrpc:\n"
    << "  host: 127.0.0.1\n"
    << "  port: " << grpcPort << "\n"
    << "  waitTime: 1\n"
    << "  health: {requestTime: 1, retry: 1}\n"
    << "log: {level: 4, format: json}\n"
    << "mq:\n"
    << "  type: " << broker.type << "\n"
    << "  mqtt: {host: 127.0.0.1, port: " << broker.port << ", keepAlive: " << broker.keepAlive
    << ", qos: " << broker.qos << "}\n"
    << "  rabbit: {host: 127.0.0.1, port: " << broker.port
    << ", username: guest, exchange: amq.topic}\n"
    // The outbox's store of this run's own: the working folder is shared by every run.
    << "  store: {path: " << (dir / "store").string() << "}\n"
    << "opcda: {access: sim, simFile: " << simFile.string() << "}\n"
    << "client: {syncInterval: 0.2}\n";
  WriteFile(etc / "config.yaml", c.str());
  // The working folder holds schema.js, which the build copies next to the program.
  auto o = testing_support::ProcessOptions::ToFile(dir / "driver.log",
                                                   fs::path(OD_DRIVER_BIN).parent_path());
  o.env = std::move(env);
  std::vector<std::string> argv = std::move(wrap);
  for (const auto& a : {std::string(OD_DRIVER_BIN), std::string("--config"), etc.string()}) {
    argv.push_back(a);
  }
  proc_ = std::make_unique<Process>(std::move(argv), std::move(o));
}

Driver::~Driver() = default;

// The process object is kept, so Log and Running can still be called afterwards.
std::optional<int> Driver::Terminate() { return proc_->Stop(SIGTERM, 30s); }

bool WaitLog(const std::function<std::string()>& read,
             const std::function<bool(const std::string& log)>& pred,
             std::chrono::milliseconds timeout) {
  // Tests parse the whole log in pred: every 50 ms is soon enough.
  return PollUntil([&] { return pred(read()); }, timeout, 50ms);
}

std::vector<Json> Records(const std::string& log) {
  std::vector<Json> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    // A line cut off in mid-write fails to parse and is skipped, as is valid JSON that is not an
    // object.
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace e2e
