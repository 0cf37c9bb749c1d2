/*
 * Runs a Mosquitto process for a test. The constructor turns the options into a configuration file
 * in a temporary folder and calls Start, which launches the broker and waits until its ports
 * accept connections. Stop and Kill drop the process but leave the ports, configuration and data
 * in place, so a later Start brings back the same broker. The log file is how Save and the error
 * messages learn what the broker did.
 */
#include "support/mosquitto.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "support/ports.h"
#include "support/wait.h"

namespace testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Mosquitto::Mosquitto(MosquittoOptions opts) {
  port_ = FreePort();
  std::ofstream conf(dir_ / "mosquitto.conf");
  conf << "listener " << port_ << " 127.0.0.1\n";
  if (opts.user.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    const fs::path pw = dir_ / "passwd";
    Process make({"mosquitto_passwd", "-c", "-b", pw.string(), opts.user, opts.password},
                 ProcessOptions::ToFile(dir_ / "mosquitto_passwd.log"));
    if (ExitCode(make.Wait(30s)) != 0) {
      throw std::runtime_error("mosquitto_passwd failed: " + make.Output());
    }
    // The broker may run as a user of its own, which has to be able to read this file.
    fs::permissions(pw, fs::perms(0644));
    conf << "allow_anonymous false\npassword_file " << pw.string() << "\n";
  }
  for (const auto& t : opts.tls) {
    // Ports are added in the order of opts.tls, so tlsPort(i) belongs to entry i.
    tlsPorts_.push_back(FreePort());
    conf << "listener " << tlsPorts_.back() << " 127.0.0.1\ncafile " << t.caFile << "\ncertfile "
         << t.certFile << "\nkeyfile " << t.keyFile << "\nrequire_certificate "
         << (t.requireClientCert ? "true" : "false") << "\n";
  }
  if (opts.persistent) {
    const fs::path data = dir_ / "data";
    fs::create_directory(data);
    fs::permissions(data, fs::perms::all);
    conf << "persistence true\npersistence_location " << data.string() << "/\n";
    if (opts.autosaveSeconds > 0) conf << "autosave_interval " << opts.autosaveSeconds << "\n";
  }
  if (opts.maxQueuedMessages > 0) conf << "max_queued_messages " << opts.maxQueuedMessages << "\n";
  if (opts.queueQos0) conf << "queue_qos0_messages true\n";
  // Flushes the configuration to disk before the broker reads it.
  conf.close();
  Start();
}

Mosquitto::~Mosquitto() {
  Thaw();  // a frozen one could not act on the TERM
  Stop();
}

std::string Mosquitto::Log() const { return ReadFile(dir_ / "mosquitto.log"); }

void Mosquitto::Start() {
  proc_ = std::make_unique<Process>(
      std::vector<std::string>{"mosquitto", "-c", (dir_ / "mosquitto.conf").string()},
      ProcessOptions::ToFile(dir_ / "mosquitto.log"));
  // Mosquitto listens within milliseconds; give it a few seconds on a busy machine.
  std::vector<int> ports = tlsPorts_;
  ports.push_back(port_);
  for (int port : ports) {
    // The wait also ends when the process dies, so a bad configuration fails at once and not after
    // 10s. The second PortOpen tells the two outcomes apart.
    if (!PollUntil([&] { return PortOpen(port) || !proc_->Running(); }, 10s) || !PortOpen(port)) {
      throw std::runtime_error("mosquitto did not start: " + Log());
    }
  }
}

void Mosquitto::Stop() {
  if (!proc_) return;
  proc_->Stop(SIGTERM, 10s);
  proc_.reset();
}

void Mosquitto::Kill() {
  if (!proc_) return;
  proc_->Kill();
  proc_.reset();
}

void Mosquitto::Freeze() {
  if (proc_) proc_->Signal(SIGSTOP);
}

void Mosquitto::Thaw() {
  if (proc_) proc_->Signal(SIGCONT);
}

// Needs a running, persistent broker: it signals the process and watches the database file in the
// data folder.
void Mosquitto::Save() {
  const fs::path db = dir_ / "data" / "mosquitto.db";
  // Counts the save lines in the log. Earlier saves leave lines too, so a new one shows as a
  // higher count.
  auto saves = [&] {
    const std::string text = Log();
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
    // A missing file reads as the earliest time, so the very first save also counts as a change.
    return ec ? fs::file_time_type::min() : t;
  };
  const std::size_t before = saves();
  const auto written = stamp();
  proc_->Signal(SIGUSR1);
  // The log line comes before the write; the save is done once the new file has replaced the
  // old one. Freezing the broker in between would leave the previous file in place.
  if (!PollUntil(
          [&] {
            return saves() > before && stamp() != written &&
                   !fs::exists(dir_ / "data" / "mosquitto.db.new");
          },
          10s)) {
    throw std::runtime_error("mosquitto did not save: " + Log());
  }
}

}  // namespace testing_support
