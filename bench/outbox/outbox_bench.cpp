// Throughput and CPU per message of the outbox with its disk store. The test kit's sink
// confirms each message as it is handed over (a broker that keeps up), so the figures are the
// outbox's own: accepting, writing to SQLite, reading back, handing over and deleting.
//
//   od_outbox_bench [--messages N] [--bytes B] [--threads T] [--rate R] [--dir D] [--memory]
//
// --rate paces the publishers to R messages per second in all (default: as fast as they can),
// for the commit wait at a rate the disk keeps up with.
//
// Two phases: "live" (the broker keeps up) and "outage" (the broker is away: everything goes
// to disk, then drains when it is back). While the live phase publishes, a probe measures how
// long a message waits for its commit (the window a crash can lose), with Flush.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/disk_writes.h"
#include "conn/mq/outbox.h"
#include "logger/logger.h"
#include "support/fake_mq.h"
#include "support/files.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Args {
  int messages = 100000;
  int bytes = 2048;
  int threads = 4;
  double rate = 0;  // messages per second in all; 0: unpaced
  std::filesystem::path dir;
  bool memory = false;
};

double Cpu() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

void ReportDisk(const char* phase, const Args& a, long long before) {
  const auto after = bench::DiskWriteBytes();
  if (before < 0 || after < 0) return;
  const double bytes = static_cast<double>(after - before);
  std::printf("%-8s disk writes %.1f MB, %.2f times the messages' bytes\n", phase, bytes / 1e6,
              bytes / (static_cast<double>(a.messages) * a.bytes));
}

// How long Flush waits, sampled every millisecond until done is set: the age of the newest
// message not yet committed.
std::vector<double> ProbeCommitLag(mq::Outbox& box, const std::atomic<bool>& done) {
  std::vector<double> ms;
  while (!done) {
    const auto t0 = Clock::now();
    if (!box.Flush(std::chrono::seconds(10))) break;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ms;
}

void ReportLag(std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  std::printf(
      "commit   wait of the newest message: median %.1f ms, p99 %.1f ms, max %.1f ms (%zu "
      "samples)\n",
      ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back(), ms.size());
}

void Publish(mq::Outbox& box, const Args& a) {
  std::vector<std::thread> ts;
  const std::string payload(static_cast<std::size_t>(a.bytes), 'v');
  for (int t = 0; t < a.threads; ++t) {
    ts.emplace_back([&, t] {
      const std::string topic = "data/p1/t1/d" + std::to_string(t);
      const auto start = Clock::now();
      for (int i = t; i < a.messages; i += a.threads) {
        if (a.rate > 0) {
          std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(i / a.rate)));
        }
        if (auto err = box.Accept(topic, "", payload)) {
          std::fprintf(stderr, "accept: %s\n", err->Text().c_str());
          std::exit(1);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
}

void Report(const char* phase, const Args& a, double wall, double cpu) {
  std::printf("%-8s %8d msgs of %d B, %d threads: %9.0f msgs/s, %6.1f MB/s, CPU %5.1f us/msg\n",
              phase, a.messages, a.bytes, a.threads, a.messages / wall,
              a.messages * static_cast<double>(a.bytes) / wall / 1e6, cpu / a.messages * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (k == "--messages")
      a.messages = std::atoi(next().c_str());
    else if (k == "--bytes")
      a.bytes = std::atoi(next().c_str());
    else if (k == "--threads")
      a.threads = std::max(1, std::atoi(next().c_str()));
    else if (k == "--rate")
      a.rate = std::atof(next().c_str());
    else if (k == "--dir")
      a.dir = next();
    else if (k == "--memory")
      a.memory = true;
    else {
      std::fprintf(stderr,
                   "usage: %s [--messages N] [--bytes B] [--threads T] [--rate R] [--dir D] "
                   "[--memory]\n",
                   argv[0]);
      return 2;
    }
  }
  logger::Config lc;
  lc.Level = logger::WarnLevel;
  logger::InitLogger(lc);
  // A folder of this run's own unless one is given (a disk of the user's choice).
  std::optional<testing_support::TempDir> tmp;
  if (a.dir.empty()) {
    tmp.emplace("od-outbox-bench");
    a.dir = *tmp / "store";
  }
  std::filesystem::remove_all(a.dir);

  // A broker that keeps up: each message confirmed as it is handed over.
  testing_support::FakeSink sink;
  sink.autoConfirm = true;
  sink.keep = false;
  mq::OutboxOptions o;
  if (!a.memory) o.storePath = a.dir;
  o.name = "bench";
  o.maxBytes = 4ull << 30;
  o.memoryMessages = a.memory ? static_cast<std::size_t>(a.messages) : 10000;
  auto opened = mq::Outbox::Open(o, sink);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().Text().c_str());
    return 1;
  }
  auto& box = **opened;
  sink.outbox = &box;
  std::printf("store: %s\n", a.memory ? "memory only" : (a.dir / "outbox.db").string().c_str());

  // Live: the broker keeps up.
  box.Resume();
  auto t0 = Clock::now();
  double c0 = Cpu();
  auto w0 = bench::DiskWriteBytes();
  std::atomic<bool> published{false};
  std::vector<double> lag;
  std::thread probe;
  if (!a.memory) probe = std::thread([&] { lag = ProbeCommitLag(box, published); });
  Publish(box, a);
  published = true;
  if (probe.joinable()) probe.join();
  if (!box.WaitEmpty(std::chrono::minutes(10))) return 1;
  Report("live", a, std::chrono::duration<double>(Clock::now() - t0).count(), Cpu() - c0);
  ReportLag(std::move(lag));
  ReportDisk("live", a, w0);

  // Outage: everything to disk, then drained once the broker is back.
  box.Pause();
  t0 = Clock::now();
  c0 = Cpu();
  w0 = bench::DiskWriteBytes();
  Publish(box, a);
  const double acceptWall = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto held = box.Stats();
  std::printf("outage   accepted in %.2f s (%.0f msgs/s); held %llu msgs, %.1f MB on disk\n",
              acceptWall, a.messages / acceptWall, static_cast<unsigned long long>(held.messages),
              held.diskBytes / 1e6);
  const auto t1 = Clock::now();
  box.Resume();
  if (!box.WaitEmpty(std::chrono::minutes(10))) return 1;
  const double drain = std::chrono::duration<double>(Clock::now() - t1).count();
  std::printf("drain    %.2f s (%.0f msgs/s)\n", drain, a.messages / drain);
  Report("outage", a, std::chrono::duration<double>(Clock::now() - t0).count(), Cpu() - c0);
  ReportDisk("outage", a, w0);
  box.Stop();
  std::error_code ec;
  if (!a.memory) {
    std::printf("store file after drain: %.1f MB\n",
                std::filesystem::file_size(a.dir / "outbox.db", ec) / 1e6);
  }
  std::filesystem::remove_all(a.dir, ec);
  return 0;
}
