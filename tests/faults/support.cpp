#include "faults/support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace faults {

using namespace std::chrono_literals;

namespace {

int CountEntries(const char* dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace

Resources Snapshot() { return {CountEntries("/proc/self/task"), CountEntries("/proc/self/fd")}; }

std::vector<std::string> OpenFiles() {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code lec;
    out.push_back(std::filesystem::read_symlink(it->path(), lec).string());
  }
  return out;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

Mosquitto::Mosquitto() {
  char tmpl[] = "/tmp/od-faults-mosquitto.XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  std::filesystem::permissions(dir_, std::filesystem::perms(0777));
  port_ = FreePort();
  std::ofstream conf(dir_ / "mosquitto.conf");
  conf << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n"
       << "persistence true\npersistence_location " << dir_.string() << "/\n"
       << "autosave_interval 1\nmax_queued_messages 100000\n";
  conf.close();
  Start();
}

Mosquitto::~Mosquitto() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void Mosquitto::Start() {
  pid_ = ::fork();
  if (pid_ == 0) {
    std::string log = (dir_ / "mosquitto.log").string();
    std::freopen(log.c_str(), "a", stdout);
    std::freopen(log.c_str(), "a", stderr);
    std::string path = (dir_ / "mosquitto.conf").string();
    ::execlp("mosquitto", "mosquitto", "-c", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 1000 && !PortOpen(port_); ++i) std::this_thread::sleep_for(10ms);
  if (!PortOpen(port_)) throw std::runtime_error("mosquitto did not start");
}

void Mosquitto::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Collector::Collector(int port, const std::string& filter)
    : cli_("tcp://127.0.0.1:" + std::to_string(port), "od-faults-collector") {
  cli_.set_message_callback([this](mqtt::const_message_ptr m) {
    std::lock_guard lk(mu_);
    seen_.insert(m->to_string());
    ++arrivals_;
    cv_.notify_all();
  });
  cli_.set_connected_handler([this, filter](const std::string&) { cli_.subscribe(filter, 1); });
  auto opts = mqtt::connect_options_builder()
                  .clean_session(false)
                  .automatic_reconnect(std::chrono::milliseconds(100), std::chrono::seconds(1))
                  .finalize();
  cli_.connect(opts)->wait();
}

Collector::~Collector() {
  try {
    cli_.disconnect()->wait_for(std::chrono::seconds(5));
  } catch (const mqtt::exception&) {
  }
}

std::size_t Collector::Count() {
  std::lock_guard lk(mu_);
  return seen_.size();
}

bool Collector::Has(const std::string& payload) {
  std::lock_guard lk(mu_);
  return seen_.count(payload) > 0;
}

bool Collector::WaitCount(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return seen_.size() >= n; });
}

bool Collector::WaitNew(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  const auto before = arrivals_;
  return cv_.wait_for(lk, timeout, [&] { return arrivals_ > before; });
}

}  // namespace faults
