// The scale scenario: the real opcda-driver with N simulated tags, Mosquitto and platform-sim
// on loopback, and beside it a raw Paho publisher sending the driver's own payloads at the
// same rate. Prints once per second what the driver costs and delivers, then a summary.
//   od_scale --driver PATH --platform-sim PATH [--tags N] [--seconds S] [--warmup S] ...
// (--help lists everything). Run through bench/scale/scale, which builds what it needs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mqtt/async_client.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/disk_writes.h"
#include "logger/library_logs.h"

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polled by the long waits in Run, WaitPort and RunPublisher. A signal therefore cuts a wait or
// the measurement short, and the code after it still prints its results and stops the children.
// The handler does nothing but this one atomic store, which is allowed at any point of the
// program.
std::atomic<bool> gStop{false};
void OnSignal(int) { gStop = true; }

struct Options {
  long tags = 100000;
  int servers = 10;
  int tagsPerDevice = 100;
  int intervalS = 1;
  int seconds = 60;
  int warmup = 10;
  int scrapeEvery = 1;  // seconds between /metrics scrapes
  int startTimeout = 300;
  bool baseline = true;
  bool keep = false;
  bool store = true;       // the outbox's disk store (mq.store.path); off: memory only
  int commitAfterMs = 0;   // mq.store.commitAfterMs; 0: the driver's default
  bool spread = false;     // client.spreadReads
  int workers = 0;         // client.readWorkers; 0: the driver's default
  bool pin = false;        // the driver on cores 0 and 1, everything else on the others
  bool listedSim = false;  // one line per item instead of one range per server and tag
  std::string writeSim;    // write the simulation file here and stop
  std::string driver;
  std::string platformSim;
  std::string runDir;
};

void Usage(FILE* to) {
  std::fprintf(
      to,
      "usage: od_scale --driver PATH --platform-sim PATH [options]\n"
      "  --tags N            tags in all (default 100000)\n"
      "  --servers N         simulated servers (default 10)\n"
      "  --tags-per-device N (default 100)\n"
      "  --interval S        read interval of every device in seconds (default 1)\n"
      "  --seconds S         measured seconds (default 60)\n"
      "  --warmup S          seconds after the first full cycle before measuring "
      "(default 10)\n"
      "  --scrape S          seconds between scrapes of /metrics (default 1)\n"
      "  --start-timeout S   wait this long for every device's first message "
      "(default 300)\n"
      "  --no-baseline       do not run the raw publisher\n"
      "  --spread            spread the devices' first runs over the interval\n"
      "                      (client.spreadReads)\n"
      "  --workers N         read-run workers (client.readWorkers; default: the driver's)\n"
      "  --no-store          the outbox in memory only (mq.store.path: \"\"), against the\n"
      "                      default disk store in the run folder\n"
      "  --commit-after MS   mq.store.commitAfterMs: how long a sent message may wait for\n"
      "                      its confirmation before it is written to the store\n"
      "  --listed-sim        list every simulated item on its own line (the form without\n"
      "                      item ranges)\n"
      "  --write-sim PATH    only write the simulation file to PATH (for od_sim_load)\n"
      "  --pin               the driver alone on cores 0 and 1 (as taskset -c 0,1), the\n"
      "                      broker, platform-sim, subscriber and raw publisher on the others\n"
      "  --keep              keep the run folder\n");
}

// ---------------------------------------------------------------- processes and /proc

int FreePort() {
  // sin_port stays 0 in the zeroed address, so bind makes the kernel pick an unused loopback port
  // and getsockname reads the choice back. The socket is closed again before the number is handed
  // to the process that will listen on it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname both reads and writes this length: it must hold the size of the buffer going in.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Returns an open socket that the caller must close, or -1 with nothing left open.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connection that succeeds is the sign that the process is listening, and it is closed at once.
// On loopback a refused connect returns immediately, so the 20 ms sleep sets the pace. False means
// the limit passed or a signal came.
bool WaitPort(int port, std::chrono::seconds limit) {
  const auto end = Steady::now() + limit;
  while (Steady::now() < end && !gStop) {
    if (int fd = Connect(port); fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Body of GET path on 127.0.0.1:port; empty on failure.
std::string HttpGet(int port, const std::string& path) {
  int fd = Connect(port);
  if (fd < 0) return {};
  // The 5 s apply to each recv, not to the whole reply. When one times out, recv returns -1, the
  // read loop ends, and whatever has arrived by then is used.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // Without MSG_NOSIGNAL, a peer that has already closed the connection would raise SIGPIPE and
  // end the whole benchmark instead of failing this one request.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return {};
  }
  std::string out;
  char buf[65536];
  // The request asks for "Connection: close", so the end of the stream marks the end of the body
  // and no Content-Length has to be parsed.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const auto body = out.find("\r\n\r\n");
  // The 4 skips the blank line that ends the headers. The status line is not looked at, so the
  // body of an error reply is returned as well; ScrapeMetrics turns down any body without lateness
  // buckets.
  return body == std::string::npos ? std::string() : out.substr(body + 4);
}

// A pid of -1 means not started or already stopped, and both Alive and Stop accept it. Copies are
// independent: Stop resets the pid only in the object it is given.
struct Child {
  std::string name;
  pid_t pid = -1;
};

// The driver's cores when pinned, and the rest of the machine's for everything else.
constexpr int kDriverCores = 2;

cpu_set_t DriverCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = 0; c < kDriverCores; ++c) CPU_SET(c, &set);
  return set;
}

// Pins this process (before it starts any thread, so that all inherit it) to every core
// but the driver's.
bool PinToOtherCores() {
  cpu_set_t all;
  if (::sched_getaffinity(0, sizeof all, &all) != 0) return false;
  for (int c = 0; c < kDriverCores; ++c) CPU_CLR(c, &all);
  return CPU_COUNT(&all) > 0 && ::sched_setaffinity(0, sizeof all, &all) == 0;
}

// Starts argv in its own process group with stdout and stderr to logFile; on `cores` when
// given.
Child Spawn(const std::string& name, const std::vector<std::string>& argv,
            const std::string& logFile, const std::string& cwd = {},
            const cpu_set_t* cores = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (cores != nullptr && ::sched_setaffinity(0, sizeof *cores, cores) != 0) ::_exit(125);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    // Only async-signal-safe calls between fork and exec: the parent has threads.
    const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) ::_exit(126);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return {name, pid};
}

// waitpid with WNOHANG gives 0 while the child runs, its pid on the first call after it ended, and
// -1 from then on. That first call also reaps the child, which is why Stop has to cope with one
// that is already gone.
bool Alive(const Child& c) { return c.pid > 0 && ::waitpid(c.pid, nullptr, WNOHANG) == 0; }

// The negative pid signals the whole process group that Spawn created, so processes started by the
// child get the signal too. SIGTERM leaves 15 s for an orderly end, then SIGKILL follows.
void Stop(Child& c) {
  if (c.pid <= 0) return;
  ::kill(-c.pid, SIGTERM);
  const auto end = Steady::now() + 15s;
  while (Steady::now() < end) {
    const pid_t r = ::waitpid(c.pid, nullptr, WNOHANG);
    // r < 0 covers a child that Alive has already reaped: there is nothing left to wait for.
    if (r == c.pid || r < 0) {
      c.pid = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::fprintf(stderr, "scale: %s did not stop in 15 s: killed\n", c.name.c_str());
  ::kill(-c.pid, SIGKILL);
  ::waitpid(c.pid, nullptr, 0);
  c.pid = -1;
}

// CPU time and disk bytes are totals since the process started, so a rate always needs two
// samples. ok stays false when /proc has no readable entry for the pid, and the numbers are then
// zeros.
struct ProcSample {
  double cpuS = 0;  // user + system, seconds
  long rssKb = 0;
  long peakRssKb = 0;  // VmHWM: the largest RSS so far
  int threads = 0;
  unsigned long long diskWriteBytes = 0;  // write_bytes of /proc/<pid>/io: what reached the disk
  bool ok = false;
};

ProcSample Sample(pid_t pid) {
  ProcSample s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return s;
  // Fields after the command name, which may hold spaces: state is field 3, utime 14, stime 15.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return s;
  // The text after the last ')' starts with a space and then field 3. For "812 (my app) S 1 ..."
  // the stream begins at "S", which is why the loop below counts from 3. Searching from the right
  // also copes with a ')' inside the name.
  std::istringstream rest(line.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  // utime and stime are counted in clock ticks. At 100 ticks per second, 180 + 70 ticks are 2.5 s.
  s.cpuS = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    // The offset skips the label; atol then skips the blanks and stops before the unit, which is
    // kB.
    if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) s.peakRssKb = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
  }
  // A negative result is raised to 0 first, because converted to unsigned it would become an
  // enormous byte count.
  s.diskWriteBytes =
      static_cast<unsigned long long>(std::max(0LL, bench::DiskWriteBytes(std::to_string(pid))));
  s.ok = true;
  return s;
}

// ---------------------------------------------------------------- generated files

// Tag t of every device: its rule (start configuration) and its item (simulation).
struct TagKind {
  const char* rule;  // JSON members after "id" and "itemId"
  const char* item;  // YAML flow members after "id"
};

// One field per tag and cycle whatever the value, so the values expected are tags x messages.
constexpr std::array<TagKind, 10> kKinds{{
    {"", "type: VT_R8, generator: {kind: ramp, min: 0, max: 100, periodS: 60}"},
    {R"(, "fixed": 2)", "type: VT_R8, generator: {kind: sine, min: 0, max: 100, periodS: 30}"},
    {R"(, "tagValue": {"minRaw": 4, "maxRaw": 20, "minValue": 0, "maxValue": 100}, "fixed": 1)",
     "type: VT_R8, generator: {kind: random, min: 4, max: 20}"},
    {R"(, "fixed": 0, "mod": 0.1)",
     "type: VT_I4, generator: {kind: counter, min: 0, max: 1000, step: 1}"},
    {R"(, "range": {"minValue": 0, "maxValue": 100, "active": "boundary"})",
     "type: VT_R8, generator: {kind: random, min: -10, max: 110}"},
    {R"(, "range": {"method": "valid", "conditions": [{"mode": "number", "condition": "range", )"
     R"("minValue": 0, "maxValue": 90}], "active": "fixed", "fixedValue": -1})",
     "type: VT_R8, generator: {kind: ramp, min: 0, max: 100, periodS: 20}"},
    {R"(, "range": {"method": "valid", "conditions": [{"mode": "delta", "condition": "range", )"
     R"("minValue": -5, "maxValue": 5}], "active": "latest"})",
     "type: VT_R8, generator: {kind: sine, min: 0, max: 100, periodS: 60}"},
    {R"(, "range": {"method": "invalid", "conditions": [{"mode": "number", )"
     R"("condition": "greater", "value": 1000, "invalidType": "over"}], "active": "fixed", )"
     R"("fixedValue": 0})",
     "type: VT_R8, generator: {kind: random, min: 0, max: 100}"},
    {"", "type: VT_BOOL, generator: {kind: toggle}"},
    {R"(, "fixed": 1)", "type: VT_R4, generator: {kind: ramp, min: -50, max: 50, periodS: 10}"},
}};

// Devices are dealt to the servers in turn: device d belongs to server d % servers. WriteStart
// uses the same formula for progId, and the two must stay in step or devices would ask a server
// for items it does not have.
void WriteSim(const Options& o, long devices, const std::string& path) {
  std::ofstream y(path);
  y << "servers:\n";
  for (int s = 0; s < o.servers; ++s) {
    y << "  - progId: Scale.S" << s << "\n    items:\n";
    if (!o.listedSim) {
      // Devices s, s + servers, ...: one range per tag.
      const long count = s < devices ? (devices - s + o.servers - 1) / o.servers : 0;
      for (int t = 0; t < o.tagsPerDevice; ++t) {
        // The kind depends only on the tag number, here and in WriteStart alike, so each rule
        // meets the generator it was written for. With 100 tags per device every kind occurs ten
        // times.
        y << "      - {pattern: \"D{n}.T" << t << "\", first: " << s << ", stride: " << o.servers
          << ", count: " << count << ", " << kKinds[t % kKinds.size()].item << "}\n";
      }
      continue;
    }
    // Yields the same item ids as the ranges above, one line each, so the file grows with the
    // number of tags instead of servers x tags per device.
    for (long d = s; d < devices; d += o.servers) {
      for (int t = 0; t < o.tagsPerDevice; ++t) {
        y << "      - {id: D" << d << ".T" << t << ", " << kKinds[t % kKinds.size()].item << "}\n";
      }
    }
  }
}

// The tags are listed once in a table that all devices share, and a device adds only its server
// and its item prefix. Device 7 has the prefix "D7.", which with item "T3" gives "D7.T3", the id
// WriteSim produces. The file thus grows with devices plus tags per device, not with their
// product.
void WriteStart(const Options& o, long devices, const std::string& path) {
  std::ofstream j(path);
  j << R"({"id": "scale", "debug": false, "groupId": "scale-group",)"
    << R"( "device": {"settings": {"interval": )" << o.intervalS << R"(}},)"
    << R"( "tables": [{"id": "m", "device": {"settings": {}, "tags": [)";
  for (int t = 0; t < o.tagsPerDevice; ++t) {
    // The comma goes before every element but the first, since JSON allows none after the last.
    if (t) j << ",";
    j << "\n  {\"id\": \"t" << t << "\", \"itemId\": \"T" << t << "\""
      << kKinds[t % kKinds.size()].rule << "}";
  }
  j << "]},\n \"devices\": [";
  for (long d = 0; d < devices; ++d) {
    if (d) j << ",";
    j << "\n  {\"id\": \"d" << d << R"(", "device": {"settings": {"progId": "Scale.S)"
      << d % o.servers << R"(", "itemPrefixName": "D)" << d << ".\"}}}";
  }
  j << "]}]}\n";
}

// At most one "store" block is written, as a repeated key would make the YAML ambiguous: an empty
// path when the store is off, commitAfterMs when it is on and a positive value was given,
// otherwise no block at all, which leaves the driver's defaults in force.
void WriteConfig(const std::string& path, int grpcPort, int mqttPort, int statusPort,
                 const std::string& simFile, const Options& o) {
  std::ofstream c(path);
  c << "serviceId: scale-service\nproject: default\n"
    << "driver:\n  id: opcda-scale\n  name: opcda\n"
    << "driverGrpc:\n  host: 127.0.0.1\n  port: " << grpcPort << "\n  waitTime: 1\n"
    << "log:\n  level: 4\n"
    << "mq:\n  type: mqtt\n"
    << (o.store ? "" : "  store:\n    path: \"\"\n")
    << (o.store && o.commitAfterMs > 0
            ? "  store:\n    commitAfterMs: " + std::to_string(o.commitAfterMs) + "\n"
            : "")
    << "  mqtt:\n    host: 127.0.0.1\n    port: " << mqttPort << "\n"
    << "client:\n  syncInterval: 1\n  spreadReads: " << (o.spread ? "true" : "false")
    << "\n  readWorkers: " << o.workers << "\n"
    << "opcda:\n  access: sim\n  simFile: " << simFile << "\n"
    << "status:\n  listen: 127.0.0.1:" << statusPort << "\n";
}

// ---------------------------------------------------------------- counting subscriber

// Messages of one device by read cycle, counted from its first message; exact while runs are
// less than half an interval late.
struct DeviceCount {
  // Time stamp of the first payload; cycle 0 starts here, so each device is measured against its
  // own phase and not a common clock.
  std::int64_t firstMs = 0;
  // Index is the cycle number. A 0 is a cycle without a message, and counts stop at 255.
  std::vector<std::uint8_t> perCycle;
};

// Counts every message of data/# (the driver) and base/# (the raw publisher) and keeps the
// first payload of each device for the raw publisher.
class Counter : public virtual mqtt::callback {
 public:
  void message_arrived(mqtt::const_message_ptr m) override {
    const std::string& topic = m->get_topic();
    const std::string& payload = m->get_payload_str();
    const std::string_view p = payload;
    if (topic.rfind("base/", 0) == 0) {
      baseMessages_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const std::uint64_t fields = Fields(p);
    const std::int64_t ms = TimeOf(p);
    messages_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(topic.size() + payload.size(), std::memory_order_relaxed);
    values_.fetch_add(fields, std::memory_order_relaxed);
    std::lock_guard lk(mu_);
    auto [it, fresh] = devices_.try_emplace(topic);
    DeviceCount& d = it->second;
    if (fresh) {
      d.firstMs = ms;
      firstPayloads_.emplace_back(topic, std::string(p));
    }
    const auto cycle = std::llround(static_cast<double>(ms - d.firstMs) / intervalMs_);
    if (cycle < 0) return;
    if (static_cast<std::size_t>(cycle) >= d.perCycle.size()) d.perCycle.resize(cycle + 1);
    auto& n = d.perCycle[static_cast<std::size_t>(cycle)];
    if (n < 255) ++n;
  }

  std::uint64_t messages() const { return messages_.load(); }
  // Topic and payload bytes of the driver's messages.
  std::uint64_t bytes() const { return bytes_.load(); }
  std::uint64_t values() const { return values_.load(); }
  std::uint64_t baseMessages() const { return baseMessages_.load(); }
  std::size_t devices() const {
    std::lock_guard lk(mu_);
    return devices_.size();
  }
  std::vector<std::pair<std::string, std::string>> firstPayloads() const {
    std::lock_guard lk(mu_);
    return firstPayloads_;
  }
  explicit Counter(std::int64_t intervalMs) : intervalMs_(static_cast<double>(intervalMs)) {}

  // Over every device, from its first message to its last: cycles, cycles without a message
  // and cycles with more than one.
  struct Cycles {
    std::uint64_t cycles = 0, missed = 0, doubled = 0;
  };
  // Per-cycle counts of 1, 0, 2, 1 give 4 cycles, 1 missed and 1 doubled. The list ends at the
  // last message of the device, so silence after that is not counted as missed. Start-up and
  // warm-up are included, unlike in the measured window.
  Cycles Tally() const {
    std::lock_guard lk(mu_);
    Cycles c;
    for (const auto& [topic, d] : devices_) {
      c.cycles += d.perCycle.size();
      for (auto n : d.perCycle) {
        c.missed += n == 0;
        c.doubled += n > 1;
      }
    }
    return c;
  }

  // Keys in "fields": values are numbers or words, so each key is one '"' followed by ':'.
  static std::uint64_t Fields(std::string_view p) {
    // For "fields":{"t0":1.5,"t1":true} the result is 2. A payload without the member counts as 0
    // values but still as a message.
    const auto from = p.find("\"fields\":{");
    if (from == std::string_view::npos) return 0;
    const auto to = p.find('}', from);
    std::uint64_t n = 0;
    // The 10 skips the opening "fields":{ itself, and the limit i + 1 < to keeps the look-ahead
    // inside the object. The quote that closes a word value is followed by ',' or '}', so it is
    // not counted.
    for (auto i = from + 10; i + 1 < to; ++i) n += p[i] == '"' && p[i + 1] == ':';
    return n;
  }
  static std::int64_t TimeOf(std::string_view p) {
    // Searches from the end, so a tag called "time" inside the fields does not hide the message's
    // own stamp that follows them. atoll stops at the first character that is not a digit. A
    // payload without a stamp gives 0.
    const auto at = p.rfind("\"time\":");
    return at == std::string_view::npos ? 0 : std::atoll(p.data() + at + 7);
  }

 private:
  const double intervalMs_;
  std::atomic<std::uint64_t> messages_{0}, bytes_{0}, values_{0}, baseMessages_{0};
  mutable std::mutex mu_;
  std::unordered_map<std::string, DeviceCount> devices_;
  std::vector<std::pair<std::string, std::string>> firstPayloads_;
};

// ---------------------------------------------------------------- lateness from /metrics

constexpr std::array<double, 14> kBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                         0.25,  0.5,    1,     2.5,  5,     10,   60};
using Buckets = std::array<std::uint64_t, kBounds.size() + 1>;  // cumulative, +Inf last

// All but held are totals since the driver started and are meant to be subtracted; held is a level
// at the moment of the scrape.
struct Scraped {
  Buckets lateness{};
  std::uint64_t published = 0;  // opcda_driver_points_published_total
  std::uint64_t sent = 0;       // opcda_driver_broker_messages_sent_total
  std::uint64_t dropped = 0;    // opcda_driver_broker_messages_dropped_total
  std::uint64_t held = 0;       // opcda_driver_outbox_messages
};

// Gives nullopt when the request failed or no lateness bucket was found, so callers can tell a
// missed scrape from real zeros. A counter that the page does not list stays 0.
std::optional<Scraped> ScrapeMetrics(int port) {
  const std::string body = HttpGet(port, "/metrics");
  if (body.empty()) return std::nullopt;
  Scraped out;
  Buckets& b = out.lateness;
  bool any = false;
  std::istringstream in(body);
  std::string line;
  const std::string prefix = "opcda_driver_read_lateness_seconds_bucket{le=\"";
  // The space at the end of this name and those below makes the match cover the whole metric name,
  // so a longer name with the same beginning is not taken for it, and the number starts right
  // after the match.
  const std::string published = "opcda_driver_points_published_total ";
  const std::pair<const char*, std::uint64_t*> counters[] = {
      {"opcda_driver_broker_messages_sent_total ", &out.sent},
      {"opcda_driver_broker_messages_dropped_total ", &out.dropped},
      {"opcda_driver_outbox_messages ", &out.held},
  };
  while (std::getline(in, line)) {
    if (line.rfind(published, 0) == 0) {
      out.published = std::strtoull(line.c_str() + published.size(), nullptr, 10);
      continue;
    }
    bool counter = false;
    for (const auto& [name, to] : counters) {
      // The value goes through strtod because the text format may use an exponent: "1.5e+06" has
      // to be read as 1500000, where an integer parse would stop at 1.
      const std::size_t n = std::strlen(name);
      if (line.compare(0, n, name) != 0) continue;
      *to = static_cast<std::uint64_t>(std::strtod(line.c_str() + n, nullptr));
      counter = true;
    }
    if (counter) continue;
    if (line.rfind(prefix, 0) != 0) continue;
    // For a line ending in {le="0.025"} 42, le becomes "0.025", the search finds it at index 4 of
    // kBounds, and b[4] becomes 42. "+Inf" takes the slot after the last bound.
    const auto q = line.find('"', prefix.size());
    const std::string le = line.substr(prefix.size(), q - prefix.size());
    const auto value = std::strtoull(line.c_str() + line.rfind(' ') + 1, nullptr, 10);
    std::size_t i = kBounds.size();
    if (le != "+Inf") {
      const double bound = std::atof(le.c_str());
      // Compared with a tolerance because the bound has been through decimal text, so its
      // formatting does not matter.
      for (i = 0; i < kBounds.size() && std::fabs(kBounds[i] - bound) > 1e-9; ++i) {
      }
    }
    if (i < b.size()) {
      b[i] = value;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return out;
}

struct Lateness {
  std::uint64_t count = 0;
  double p50 = 0, p99 = 0, maxBound = 0;  // ms; maxBound: upper bound of the highest bucket
};

// Quantiles by linear interpolation inside the bucket, as Prometheus does.
Lateness Quantiles(const Buckets& from, const Buckets& to) {
  Lateness l;
  Buckets d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = to[i] - from[i];
  l.count = d.back();
  if (l.count == 0) return l;
  // Say 100 runs, of which 40 took at most 0.005 s and 90 at most 0.01 s. For phi 0.5 the rank is
  // 50, the first bucket to reach it is the 0.01 one, and the result is 5 + (10 - 5) x (50 - 40) /
  // 50 = 6 ms.
  auto q = [&](double phi) {
    const double rank = phi * static_cast<double>(l.count);
    for (std::size_t i = 0; i < d.size(); ++i) {
      if (static_cast<double>(d[i]) >= rank) {
        const double lo = i == 0 ? 0 : kBounds[i - 1];
        // The +Inf bucket has no upper edge, so both edges become the last bound and a quantile
        // that falls there is reported as 60000 ms.
        const double hi = i < kBounds.size() ? kBounds[i] : kBounds.back();
        const double below = i == 0 ? 0 : static_cast<double>(d[i - 1]);
        const double in = static_cast<double>(d[i]) - below;
        return 1000 * (in <= 0 ? hi : lo + (hi - lo) * (rank - below) / in);
      }
    }
    return 1000 * kBounds.back();
  };
  l.p50 = q(0.5);
  l.p99 = q(0.99);
  // Each bucket that holds runs of its own overwrites the result, so the highest one wins.
  // Cumulative counts of 95, 100 and 100 at 0.01, 0.025 and 0.05 give 25 ms. Runs beyond the last
  // bound make it infinite, since no upper limit is known for them.
  for (std::size_t i = 0; i < d.size(); ++i) {
    const std::uint64_t below = i == 0 ? 0 : d[i - 1];
    if (d[i] > below) l.maxBound = 1000 * (i < kBounds.size() ? kBounds[i] : INFINITY);
  }
  return l;
}

// ---------------------------------------------------------------- raw publisher

// Sends the payloads of payloadFile ("topic\tpayload" lines) once per interval, as one
// burst, through Paho alone; data/... topics become base/... Runs until SIGTERM.
int RunPublisher(int port, const std::string& payloadFile, int intervalS) {
  std::vector<std::pair<std::string, std::string>> msgs;
  {
    std::ifstream in(payloadFile);
    std::string line;
    while (std::getline(in, line)) {
      const auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      // Replaces the first four characters of the topic, so "data/x" becomes "base/x", and keeps
      // everything after the first tab as the payload. The new prefix is what lets Counter tell
      // the two senders apart.
      msgs.emplace_back("base" + line.substr(4, tab - 4), line.substr(tab + 1));
    }
  }
  // Paho set up as in the driver: its per-call trace would be counted against the baseline.
  logger::PrepareMqttLibrary();
  try {
    // A whole burst is in flight at once; the default cap of 100 would refuse it.
    mqtt::async_client cli("tcp://127.0.0.1:" + std::to_string(port), "",
                           static_cast<int>(msgs.size()) + 100,
                           static_cast<mqtt::iclient_persistence*>(nullptr));
    mqtt::connect_options co;
    co.set_mqtt_version(MQTTVERSION_3_1_1);
    co.set_clean_session(true);
    cli.connect(co)->wait();
    std::uint64_t sent = 0;
    // The due time moves on by whole intervals from here and is not reset to the current time, so
    // the time spent sending does not add up to a slower rate. After a burst that ran over, the
    // next one starts at once.
    auto next = Steady::now();
    std::vector<mqtt::delivery_token_ptr> tokens;
    tokens.reserve(msgs.size());
    while (!gStop) {
      for (const auto& [topic, payload] : msgs) {
        tokens.push_back(cli.publish(topic, payload.data(), payload.size(), 0, false));
      }
      // Waits for the whole burst before the next is due. Without it the messages in flight could
      // pile up past the limit given to the client.
      for (auto& t : tokens) t->wait();
      sent += tokens.size();
      tokens.clear();
      next += std::chrono::seconds(intervalS);
      while (!gStop && Steady::now() < next) {
        // Sleeps in slices of at most 100 ms so that SIGTERM is noticed long before Stop's 15 s
        // are over. If the due time passes between the check and this call, the duration is
        // negative and the sleep returns at once.
        std::this_thread::sleep_for(std::min<Steady::duration>(next - Steady::now(), 100ms));
      }
    }
    cli.disconnect()->wait();
    std::printf("sent %llu\n", static_cast<unsigned long long>(sent));
  } catch (const mqtt::exception& e) {
    std::fprintf(stderr, "publisher: %s\n", e.what());
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------- the run

std::string Mb(long kb) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", static_cast<double>(kb) / 1024.0);
  return b;
}

int Run(Options o) {
  const long devices = std::max(1L, o.tags / o.tagsPerDevice);
  o.tags = devices * o.tagsPerDevice;
  const std::int64_t intervalMs = o.intervalS * 1000LL;
  const double expectedPerSecond = static_cast<double>(devices) / o.intervalS;

  char tmpl[] = "/tmp/od-scale.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("scale: mkdtemp");
    return 1;
  }
  o.runDir = tmpl;
  ::chmod(o.runDir.c_str(), 0755);  // Mosquitto started as root drops to its own user
  const std::string sim = o.runDir + "/opcsim.yaml";
  const std::string start = o.runDir + "/start.json";
  fs::create_directories(o.runDir + "/etc");

  auto t = Steady::now();
  WriteSim(o, devices, sim);
  WriteStart(o, devices, start);
  std::printf(
      "scale: %ld tags = %ld devices x %d tags on %d simulated servers, every %d s; files "
      "written in %.1f s (simulation %.1f MB)\n",
      o.tags, devices, o.tagsPerDevice, o.servers, o.intervalS,
      std::chrono::duration<double>(Steady::now() - t).count(),
      static_cast<double>(fs::file_size(sim)) / 1e6);
  std::fflush(stdout);

  std::vector<Child> children;  // stopped newest first
  int rc = 0;
  auto finish = [&] {
    for (auto it = children.rbegin(); it != children.rend(); ++it) Stop(*it);
    if (!o.keep && rc == 0) {
      std::error_code ec;
      fs::remove_all(o.runDir, ec);
    } else {
      std::printf("scale: run folder kept: %s\n", o.runDir.c_str());
    }
  };

  // Broker.
  const int mqttPort = FreePort();
  std::ofstream(o.runDir + "/mosquitto.conf")
      << "listener " << mqttPort << " 127.0.0.1\nallow_anonymous true\n";
  children.push_back(Spawn("mosquitto", {"mosquitto", "-c", o.runDir + "/mosquitto.conf"},
                           o.runDir + "/mosquitto.log"));
  if (!WaitPort(mqttPort, 10s)) {
    std::fprintf(stderr, "scale: mosquitto did not start\n");
    rc = 1;
    finish();
    return rc;
  }

  // Subscriber, before anything publishes.
  Counter counter(intervalMs);
  mqtt::async_client sub("tcp://127.0.0.1:" + std::to_string(mqttPort), "od-scale-counter");
  sub.set_callback(counter);
  {
    mqtt::connect_options co;
    co.set_mqtt_version(MQTTVERSION_3_1_1);
    co.set_clean_session(true);
    sub.connect(co)->wait();
    sub.subscribe("data/#", 0)->wait();
    sub.subscribe("base/#", 0)->wait();
  }

  // Platform stand-in.
  const std::string psLog = o.runDir + "/platform-sim.log";
  children.push_back(Spawn(
      "platform-sim",
      {o.platformSim, "--grpc", "127.0.0.1:0", "--http", "127.0.0.1:0", "--start", start}, psLog));
  int grpcPort = 0;
  for (int i = 0; i < 200 && grpcPort == 0 && Alive(children.back()); ++i) {
    std::ifstream in(psLog);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("platform-sim gRPC ", 0) == 0) {
        grpcPort = std::atoi(line.c_str() + line.rfind(':') + 1);
      }
    }
    if (grpcPort == 0) std::this_thread::sleep_for(50ms);
  }
  if (grpcPort == 0) {
    std::fprintf(stderr, "scale: platform-sim did not start (see %s)\n", psLog.c_str());
    rc = 1;
    finish();
    return rc;
  }

  // Driver.
  const int statusPort = FreePort();
  WriteConfig(o.runDir + "/etc/config.yaml", grpcPort, mqttPort, statusPort, sim, o);
  const auto driverStart = Steady::now();
  const cpu_set_t driverCores = DriverCores();
  children.push_back(Spawn("opcda-driver", {o.driver, "--config", o.runDir + "/etc/"},
                           o.runDir + "/driver.log", o.runDir, o.pin ? &driverCores : nullptr));
  const Child driver = children.back();
  const pid_t driverPid = driver.pid;

  // Every device's first message.
  std::size_t seen = 0;
  long peakStartRss = 0;
  while (!gStop && (seen = counter.devices()) < static_cast<std::size_t>(devices)) {
    if (!Alive(driver)) {
      std::fprintf(stderr, "scale: the driver ended (see %s/driver.log)\n", o.runDir.c_str());
      rc = 1;
      finish();
      return rc;
    }
    const ProcSample now = Sample(driverPid);
    peakStartRss = std::max({peakStartRss, now.rssKb, now.peakRssKb});
    if (Steady::now() - driverStart > std::chrono::seconds(o.startTimeout)) {
      std::fprintf(stderr, "scale: only %zu of %ld devices published within %d s\n", seen, devices,
                   o.startTimeout);
      rc = 1;
      finish();
      return rc;
    }
    std::this_thread::sleep_for(100ms);
  }
  const ProcSample atFirst = Sample(driverPid);
  std::printf(
      "scale: every device published %.1f s after the driver started (driver CPU so far %.1f "
      "s, RSS %s MB, peak while starting %s MB)\n",
      std::chrono::duration<double>(Steady::now() - driverStart).count(), atFirst.cpuS,
      Mb(atFirst.rssKb).c_str(), Mb(peakStartRss).c_str());

  // Raw publisher with the driver's own payloads.
  Child publisher;
  if (o.baseline) {
    const std::string payloads = o.runDir + "/payloads.txt";
    {
      std::ofstream out(payloads);
      for (const auto& [topic, p] : counter.firstPayloads()) out << topic << '\t' << p << '\n';
    }
    publisher = Spawn("raw publisher",
                      {"/proc/self/exe", "--publisher", std::to_string(mqttPort), payloads,
                       std::to_string(o.intervalS)},
                      o.runDir + "/publisher.log");
    children.push_back(publisher);
  }
  std::printf("scale: warming up for %d s\n", o.warmup);
  std::fflush(stdout);
  for (int i = 0; i < o.warmup * 10 && !gStop; ++i) std::this_thread::sleep_for(100ms);

  // Measurement.
  std::printf("%4s %7s %8s %4s %13s %15s %24s %8s %11s\n", "sec", "drv CPU", "RSS MB", "thr",
              "msgs/expected", "values/expected", "lateness p50/p99/max ms", "raw CPU", "raw msgs");
  const ProcSample d0 = Sample(driverPid);
  const ProcSample b0 = o.baseline ? Sample(publisher.pid) : ProcSample{};
  const auto m0 = counter.messages(), v0 = counter.values(), r0 = counter.baseMessages();
  const auto bytes0 = counter.bytes();
  const auto l0 = ScrapeMetrics(statusPort);
  const std::string driverLog = o.runDir + "/driver.log";
  std::error_code logEc;
  const auto log0 = fs::file_size(driverLog, logEc);
  const auto t0 = Steady::now();
  ProcSample dPrev = d0, bPrev = b0;
  auto mPrev = m0, vPrev = v0, rPrev = r0;
  auto lPrev = l0;
  long maxRss = d0.rssKb;
  int maxThreads = d0.threads;
  bool driverDied = false;
  for (int s = 1; s <= o.seconds && !gStop; ++s) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(s));
    const ProcSample d = Sample(driverPid);
    if (!d.ok || !Alive(driver)) {
      driverDied = true;
      break;
    }
    const ProcSample b = o.baseline ? Sample(publisher.pid) : ProcSample{};
    const auto m = counter.messages(), v = counter.values(), r = counter.baseMessages();
    std::string late = "-";
    if (s % o.scrapeEvery == 0) {
      auto l = ScrapeMetrics(statusPort);
      if (l && lPrev) {
        const Lateness q = Quantiles(lPrev->lateness, l->lateness);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1f/%.1f/<=%g", q.p50, q.p99, q.maxBound);
        late = q.count ? buf : "no runs";
      }
      if (l) lPrev = l;
    }
    maxRss = std::max(maxRss, d.rssKb);
    maxThreads = std::max(maxThreads, d.threads);
    std::printf("%4d %6.1f%% %8s %4d %6llu/%-6.0f %7llu/%-7.0f %24s %7.1f%% %11llu\n", s,
                100 * (d.cpuS - dPrev.cpuS), Mb(d.rssKb).c_str(), d.threads,
                static_cast<unsigned long long>(m - mPrev), expectedPerSecond,
                static_cast<unsigned long long>(v - vPrev), expectedPerSecond * o.tagsPerDevice,
                late.c_str(), o.baseline ? 100 * (b.cpuS - bPrev.cpuS) : 0.0,
                static_cast<unsigned long long>(r - rPrev));
    std::fflush(stdout);
    dPrev = d;
    bPrev = b;
    mPrev = m;
    vPrev = v;
    rPrev = r;
  }
  const double elapsed = std::chrono::duration<double>(Steady::now() - t0).count();
  const auto l1 = ScrapeMetrics(statusPort);
  const ProcSample d1 = driverDied ? dPrev : Sample(driverPid);
  const ProcSample b1 = o.baseline ? Sample(publisher.pid) : ProcSample{};
  const auto m1 = counter.messages(), v1 = counter.values(), r1 = counter.baseMessages();
  const auto bytes1 = counter.bytes();
  const auto log1 = fs::file_size(driverLog, logEc);

  // Summary.
  const double drvCpu = 100 * (d1.cpuS - d0.cpuS) / elapsed;
  const double rawCpu = o.baseline ? 100 * (b1.cpuS - b0.cpuS) / elapsed : 0;
  const Counter::Cycles cycles = counter.Tally();
  std::printf("\nscale summary: %ld tags, %ld devices, %.0f s measured%s\n", o.tags, devices,
              elapsed, o.pin ? ", the driver pinned to cores 0-1, the rest on the others" : "");
  std::printf("  driver CPU        %.1f%% of one core (user+sys, /proc)\n", drvCpu);
  std::printf("  driver RSS        %s MB at the end, %s MB at most; threads at most %d\n",
              Mb(d1.rssKb).c_str(), Mb(maxRss).c_str(), maxThreads);
  // The disk store's log and checkpoints, and the driver's own log file (its stdout here).
  std::printf("  disk writes       %.1f MB/s (the driver's log file %.1f MB/s of it)\n",
              static_cast<double>(d1.diskWriteBytes - d0.diskWriteBytes) / 1e6 / elapsed,
              logEc ? 0.0 : static_cast<double>(log1 - log0) / 1e6 / elapsed);
  {
    // The rest is the store's: against the bytes of the messages received.
    const double all = static_cast<double>(d1.diskWriteBytes - d0.diskWriteBytes);
    const double store = std::max(0.0, all - (logEc ? 0.0 : static_cast<double>(log1 - log0)));
    const double payload = static_cast<double>(bytes1 - bytes0);
    std::printf("  store writes      %.3f MB/s, %.2f %% of the messages' %.2f MB/s\n",
                store / 1e6 / elapsed, payload > 0 ? 100 * store / payload : 0.0,
                payload / 1e6 / elapsed);
  }
  std::printf("  messages          %llu in the window (%.0f expected at the nominal rate)\n",
              static_cast<unsigned long long>(m1 - m0), expectedPerSecond * elapsed);
  std::printf("  values            %llu in the window (%.0f expected)\n",
              static_cast<unsigned long long>(v1 - v0),
              static_cast<double>(m1 - m0) * o.tagsPerDevice);
  std::printf(
      "  device cycles     %llu since each device's first message: %llu without a message, "
      "%llu with more than one\n",
      static_cast<unsigned long long>(cycles.cycles),
      static_cast<unsigned long long>(cycles.missed),
      static_cast<unsigned long long>(cycles.doubled));
  if (l0 && l1) {
    const auto handed = l1->published - l0->published;
    std::printf(
        "  delivery          %llu handed to the broker client, %llu received (difference %lld: "
        "in flight at the edges, or lost)\n",
        static_cast<unsigned long long>(handed), static_cast<unsigned long long>(m1 - m0),
        static_cast<long long>(handed) - static_cast<long long>(m1 - m0));
    // Where the difference is: still in the driver's outbox, dropped by it, or written to the
    // broker and lost after (the broker or the subscriber falling behind).
    std::printf(
        "  broker client     %llu written to the broker, %llu dropped by the outbox; %llu held "
        "in the outbox at the end (%llu at the start)\n",
        static_cast<unsigned long long>(l1->sent - l0->sent),
        static_cast<unsigned long long>(l1->dropped - l0->dropped),
        static_cast<unsigned long long>(l1->held), static_cast<unsigned long long>(l0->held));
    const Lateness q = Quantiles(l0->lateness, l1->lateness);
    std::printf("  read lateness     p50 %.2f ms, p99 %.2f ms, max <= %g ms (%llu runs)\n", q.p50,
                q.p99, q.maxBound, static_cast<unsigned long long>(q.count));
  }
  if (o.baseline) {
    std::printf("  raw publisher     %.1f%% of one core, %llu messages received\n", rawCpu,
                static_cast<unsigned long long>(r1 - r0));
    std::printf("  ratio             driver CPU / raw publisher CPU = %.2f\n",
                rawCpu > 0 ? drvCpu / rawCpu : 0.0);
  }
  std::fflush(stdout);
  if (driverDied) {
    std::fprintf(stderr, "scale: the driver ended during the run (see %s/driver.log)\n",
                 o.runDir.c_str());
    rc = 1;
  }
  try {
    sub.disconnect()->wait();
  } catch (const mqtt::exception&) {
  }
  finish();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  if (argc == 5 && std::string_view(argv[1]) == "--publisher") {
    return RunPublisher(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
  }
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "scale: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--tags")
      o.tags = std::atol(next().c_str());
    else if (a == "--servers")
      o.servers = std::atoi(next().c_str());
    else if (a == "--tags-per-device")
      o.tagsPerDevice = std::atoi(next().c_str());
    else if (a == "--interval")
      o.intervalS = std::atoi(next().c_str());
    else if (a == "--seconds")
      o.seconds = std::atoi(next().c_str());
    else if (a == "--warmup")
      o.warmup = std::atoi(next().c_str());
    else if (a == "--scrape")
      o.scrapeEvery = std::max(1, std::atoi(next().c_str()));
    else if (a == "--start-timeout")
      o.startTimeout = std::atoi(next().c_str());
    else if (a == "--driver")
      o.driver = next();
    else if (a == "--platform-sim")
      o.platformSim = next();
    else if (a == "--no-baseline")
      o.baseline = false;
    else if (a == "--listed-sim")
      o.listedSim = true;
    else if (a == "--write-sim")
      o.writeSim = next();
    else if (a == "--keep")
      o.keep = true;
    else if (a == "--no-store")
      o.store = false;
    else if (a == "--commit-after")
      o.commitAfterMs = std::max(0, std::atoi(next().c_str()));
    else if (a == "--spread")
      o.spread = true;
    else if (a == "--pin")
      o.pin = true;
    else if (a == "--workers")
      o.workers = std::max(0, std::atoi(next().c_str()));
    else if (a == "-h" || a == "--help") {
      Usage(stdout);
      return 0;
    } else {
      Usage(stderr);
      return 2;
    }
  }
  if (!o.writeSim.empty() && o.tags > 0 && o.servers > 0 && o.tagsPerDevice > 0) {
    WriteSim(o, std::max(1L, o.tags / o.tagsPerDevice), o.writeSim);
    return 0;
  }
  if (o.driver.empty() || o.platformSim.empty() || o.tags <= 0 || o.servers <= 0 ||
      o.tagsPerDevice <= 0 || o.intervalS <= 0 || o.seconds <= 0) {
    Usage(stderr);
    return 2;
  }
  // The driver runs in the run folder.
  o.driver = fs::absolute(o.driver).string();
  o.platformSim = fs::absolute(o.platformSim).string();
  if (o.pin && !PinToOtherCores()) {
    std::fprintf(stderr, "scale: --pin needs more than %d cores\n", kDriverCores);
    return 2;
  }
  return Run(o);
}
