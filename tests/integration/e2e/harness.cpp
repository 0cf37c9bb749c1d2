#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace e2e {
namespace {

bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Waits for something another process does that gives no notice: checks every 20 ms.
bool PollUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The program's path from PATH, looked up before fork (execve wants a path).
std::string Which(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return name;
}

std::string Unique() {
  static std::atomic<int> n{0};
  return std::to_string(::getpid()) + "-" + std::to_string(n.fetch_add(1));
}

}  // namespace

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& text) {
  // Written beside and renamed, so a watcher never reads half a file.
  const fs::path tmp = p.string() + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(tmp, p);
}

fs::path SourceFile(const std::string& relative) { return fs::path(OD_SOURCE_DIR) / relative; }

TempDir::TempDir() {
  char tmpl[] = "/tmp/od-e2e.XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = made;
  // Mosquitto started as root drops to its own user and must reach its files here.
  fs::permissions(dir_, fs::perms::all);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// ---- Process ---------------------------------------------------------------------------

Process::Process(std::vector<std::string> argv, fs::path output, fs::path cwd,
                 std::vector<std::string> extraEnv)
    : output_(std::move(output)) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe
  // calls are allowed, and this process has threads.
  argv[0] = Which(argv[0]);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  for (auto& e : extraEnv) envText.push_back(std::move(e));
  std::vector<char*> env;
  for (auto& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  const std::string dir = cwd.string();

  const int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + output_.string());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(fd);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

bool Process::Running() {
  if (status_) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = st;
    return false;
  }
  return true;
}

std::optional<int> Process::waitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    ::close(pidfd);
    if (ready <= 0) return std::nullopt;
  } else if (!PollUntil([&] { return !Running(); }, timeout)) {
    return std::nullopt;
  }
  if (!status_) {
    int st = 0;
    if (::waitpid(pid_, &st, 0) == pid_) status_ = st;
  }
  return status_;
}

std::optional<int> Process::Stop(int sig, std::chrono::milliseconds timeout) {
  if (status_) return status_;
  ::kill(pid_, sig);
  auto st = waitExit(timeout);
  if (!st) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    waitExit(10s);
    return std::nullopt;
  }
  ::kill(-pid_, SIGKILL);  // anything the process left in its group
  return st;
}

// ---- Platform --------------------------------------------------------------------------

Platform::Platform(fs::path startFile, fs::path dir, int grpcPort)
    : startFile_(std::move(startFile)), dir_(std::move(dir)), grpcPort_(grpcPort) {
  Start();
}

void Platform::Start() {
  const fs::path out = dir_ / ("platform-sim-" + std::to_string(++runs_) + ".log");
  proc_ = std::make_unique<Process>(
      std::vector<std::string>{OD_PLATFORM_SIM_BIN, "--grpc",
                               "127.0.0.1:" + std::to_string(grpcPort_), "--http", "127.0.0.1:0",
                               "--start", startFile_.string()},
      out);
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
        return !proc_->Running();
      },
      20s);
  if (!up || grpc == 0) {
    throw std::runtime_error("platform-sim did not start: " + ReadFile(out));
  }
  grpcPort_ = grpc;
  httpPort_ = http;
}

void Platform::Stop() {
  if (!proc_) return;
  auto st = proc_->Stop(SIGTERM, 20s);
  EXPECT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << "platform-sim did not stop cleanly";
  proc_.reset();
}

Platform::Answer Platform::Post(const std::string& path, const std::string& body, int timeoutS) {
  httplib::Client cli("127.0.0.1", httpPort_);
  cli.set_read_timeout(timeoutS + 5, 0);
  auto res = cli.Post(path + "?timeout=" + std::to_string(timeoutS), body, "application/json");
  if (!res) return {};
  return {res->status, res->body};
}

Platform::Answer Platform::Get(const std::string& path) {
  httplib::Client cli("127.0.0.1", httpPort_);
  auto res = cli.Get(path);
  if (!res) return {};
  return {res->status, res->body};
}

bool Platform::WaitStreamsOpen(std::chrono::milliseconds timeout) {
  return PollUntil(
      [&] {
        auto a = Get("/status");
        if (a.status != 200) return false;
        auto j = Json::parse(a.body, nullptr, false);
        if (!j.is_object() || !j.contains("open")) return false;
        for (const auto& [kind, n] : j["open"].items()) {
          if (!n.is_number() || n.get<int>() < 1) return false;
        }
        return j["open"].size() == 7;
      },
      timeout);
}

// ---- Inbox -----------------------------------------------------------------------------

Inbox::Inbox(std::function<std::optional<testing_mq::Received>()> next) : next_(std::move(next)) {
  thread_ = std::jthread([this](std::stop_token st) {
    while (!st.stop_requested()) {
      auto r = next_();
      if (!r) continue;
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
  if (from >= messages_.size()) return {};
  return {messages_.begin() + static_cast<std::ptrdiff_t>(from), messages_.end()};
}

std::optional<Inbox::Message> Inbox::WaitFor(std::size_t from,
                                             const std::function<bool(const Message&)>& pred,
                                             std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  std::size_t i = from;
  std::optional<Message> found;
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

RestartableMosquitto::RestartableMosquitto() : port_(testing_mq::FreePort()) {
  const fs::path data = dir_.path() / "data";
  fs::create_directory(data);
  fs::permissions(data, fs::perms::all);
  std::ofstream conf(dir_.path() / "mosquitto.conf");
  conf << "listener " << port_ << " 127.0.0.1\n"
       << "allow_anonymous true\n"
       << "persistence true\n"
       << "persistence_location " << data.string() << "/\n"
       << "queue_qos0_messages true\n";
  conf.close();
  Start();
}

RestartableMosquitto::~RestartableMosquitto() { Stop(); }

void RestartableMosquitto::Start() {
  proc_ = std::make_unique<Process>(
      std::vector<std::string>{"mosquitto", "-c", (dir_.path() / "mosquitto.conf").string()},
      dir_.path() / "mosquitto.log");
  if (!PollUntil([&] { return PortOpen(port_) || !proc_->Running(); }, 10s) || !PortOpen(port_)) {
    throw std::runtime_error("mosquitto did not start: " + ReadFile(dir_.path() / "mosquitto.log"));
  }
}

void RestartableMosquitto::Stop() {
  if (!proc_) return;
  proc_->Stop(SIGTERM, 10s);  // saves the sessions and queued messages
  proc_.reset();
}

void RestartableMosquitto::Save() {
  const fs::path log = dir_.path() / "mosquitto.log";
  const fs::path db = dir_.path() / "data" / "mosquitto.db";
  auto saves = [&] {
    const std::string text = ReadFile(log);
    std::size_t n = 0;
    for (auto p = text.find("Saving in-memory database"); p != std::string::npos;
         p = text.find("Saving in-memory database", p + 1)) {
      ++n;
    }
    return n;
  };
  auto stamp = [&] {
    std::error_code ec;
    auto t = fs::last_write_time(db, ec);
    return ec ? fs::file_time_type::min() : t;
  };
  const std::size_t before = saves();
  const auto written = stamp();
  ::kill(proc_->pid(), SIGUSR1);
  // The log line comes before the write; the save is done once the new file has replaced the
  // old one. Freezing the broker in between would leave the previous file in place.
  if (!PollUntil(
          [&] {
            return saves() > before && stamp() != written &&
                   !fs::exists(dir_.path() / "data" / "mosquitto.db.new");
          },
          10s)) {
    throw std::runtime_error("mosquitto did not save: " + ReadFile(log));
  }
}

void RestartableMosquitto::Freeze() { ::kill(proc_->pid(), SIGSTOP); }

void RestartableMosquitto::Kill() {
  if (!proc_) return;
  proc_->Stop(SIGKILL, 10s);
  proc_.reset();
}

PersistentSubscriber::PersistentSubscriber(int port, const std::string& filter)
    : cli_("tcp://127.0.0.1:" + std::to_string(port), "od-e2e-sub-" + Unique()) {
  cli_.start_consuming();
  mqtt::connect_options co;
  co.set_mqtt_version(MQTTVERSION_3_1_1);
  co.set_clean_session(false);
  co.set_keep_alive_interval(5);
  co.set_automatic_reconnect(std::chrono::seconds(1), std::chrono::seconds(1));
  cli_.connect(co)->wait();
  cli_.subscribe(filter, 1)->wait();
}

PersistentSubscriber::~PersistentSubscriber() {
  try {
    cli_.disconnect()->wait_for(5s);
  } catch (...) {
  }
}

std::optional<testing_mq::Received> PersistentSubscriber::Next(std::chrono::milliseconds timeout) {
  mqtt::const_message_ptr m;
  if (!cli_.try_consume_message_for(&m, timeout) || !m) return std::nullopt;
  return testing_mq::Received{m->get_topic(), m->get_payload_str(), m->get_qos(), {}, -1};
}

// ---- Driver ----------------------------------------------------------------------------

Driver::Driver(const fs::path& dir, const std::string& project, int grpcPort, BrokerSetting broker,
               const fs::path& simFile, std::vector<std::string> env) {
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
  proc_ = std::make_unique<Process>(
      std::vector<std::string>{OD_DRIVER_BIN, "--config", etc.string()}, dir / "driver.log",
      fs::path(OD_DRIVER_BIN).parent_path(), std::move(env));
}

Driver::~Driver() = default;

std::optional<int> Driver::Terminate() { return proc_->Stop(SIGTERM, 30s); }

std::vector<Json> Records(const std::string& log) {
  std::vector<Json> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace e2e
