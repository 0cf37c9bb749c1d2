// The Windows end-to-end program: the OPC DA driver (its read jobs and supervision), point
// writing with conditioning and JSON encoding, and the outbox with its SQLite store, publishing
// into a file instead of a broker. It starts as the driver's own program does (service
// commands, stop requests, COM set-up: driver/entry.h) and takes its settings from
// DIR/settings.json (--config DIR, default etc\) and its start configuration from --start FILE:
//   {"project": "...",
//    "log": {"level": 4, "format": "text", "output": "stdout" | "file", "outputFile": "..."},
//    "opcda": {"access": "com", "qualityField": false},
//    "client": {"syncInterval": 0.5, "checkInterval": 30, "readWorkers": 0,
//               "readMode": "poll" | "subscribe", "deadband": 0},
//    "store": {"path": "store", "commitAfterMs": 2},
//    "sink": {"file": "published.txt", "hold": false},
//    "status": {"listen": "127.0.0.1:8080", "deliveryLagSeconds": 30}}
// With "hold" nothing is taken off the outbox, so what is published waits in the store; at the
// stop the program logs what the outbox holds ("outbox at stop: N held, M in the store").
// With "status" it serves the status page (/healthz, /metrics, ...) while the driver runs.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "driver/app/entry.h"
#include "driver/app/shutdown.h"
#include "driver/config/config.h"
#include "file_app.h"
#include "file_mq.h"
#include "high_address.h"
#include "logger/logger.h"
#include "opcda/services/driver.h"
#include "status/figures.h"
#include "status_sources.h"

namespace {

std::string ReadFile(const std::filesystem::path& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  ok = static_cast<bool>(in);
  return ss.str();
}

// The value at section.key, or `fallback` when either is missing.
template <class T>
T Setting(const nlohmann::json& j, const char* section, const char* key, T fallback) {
  if (!j.contains(section) || !j[section].is_object() || !j[section].contains(key)) {
    return fallback;
  }
  return j[section][key].get<T>();
}

int Run(int argc, char** argv, const platform::ProcessSetup& setup) {
  std::filesystem::path dir = "etc";
  std::filesystem::path start;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--config") dir = argv[++i];
    if (a == "--start") start = argv[++i];
  }
  bool ok = false;
  const std::string settingsText = ReadFile(dir / "settings.json", ok);
  if (!ok || start.empty()) {
    std::cerr << "usage: opcda_e2e [--config DIR] --start FILE (DIR/settings.json)" << std::endl;
    return 2;
  }
  nlohmann::json s;
  opcda::services::Settings opcda;
  logger::Config log;
  mq::OutboxOptions outbox;
  std::string sinkFile;
  bool hold = false;
  std::string project;
  std::string statusListen;
  std::chrono::seconds deliveryLag(30);
  try {
    s = nlohmann::json::parse(settingsText);
    project = s.value("project", std::string("e2e"));
    log.Level = static_cast<logger::LogLevel>(Setting<int>(s, "log", "level", 4));
    log.Format = Setting<std::string>(s, "log", "format", "text");
    log.Output = Setting<std::string>(s, "log", "output", "stdout");
    log.OutputFile = Setting<std::string>(s, "log", "outputFile", "");
    opcda.Access = Setting<std::string>(s, "opcda", "access", "");
    opcda.QualityField = Setting<bool>(s, "opcda", "qualityField", false);
    opcda.SyncInterval =
        Setting<double>(s, "client", "syncInterval",
                        static_cast<double>(opcda::services::kDefaultSyncInterval.count()));
    opcda.CheckInterval = Setting<std::int64_t>(s, "client", "checkInterval",
                                                opcda::services::kDefaultCheckInterval.count());
    opcda.ReadWorkers = Setting<std::int64_t>(s, "client", "readWorkers", 0);
    opcda.ReadMode = Setting<std::string>(s, "client", "readMode", "poll");
    opcda.Deadband = Setting<double>(s, "client", "deadband", 0);
    outbox.storePath = Setting<std::string>(s, "store", "path", "store");
    outbox.commitAfter = std::chrono::milliseconds(
        Setting<int>(s, "store", "commitAfterMs", mq::kDefaultStoreCommitAfterMs));
    sinkFile = Setting<std::string>(s, "sink", "file", "published.txt");
    hold = Setting<bool>(s, "sink", "hold", false);
    statusListen = Setting<std::string>(s, "status", "listen", "");
    deliveryLag = std::chrono::seconds(Setting<int>(s, "status", "deliveryLagSeconds", 30));
  } catch (const std::exception& e) {
    std::cerr << "settings: " << e.what() << std::endl;
    return 2;
  }
  const std::string startText = ReadFile(start, ok);
  if (!ok) {
    std::cerr << "cannot read " << start.string() << std::endl;
    return 2;
  }
  if (auto err = logger::InitLogger(log)) {
    std::cerr << err->Text() << std::endl;
    return 1;
  }
  logger::Println("版本: ", driver::VERSION);
  if (auto err = setup.status()) logger::Errorln("进程初始化错误,", *err);

  auto sink = e2e::FileMQ::Open(sinkFile, outbox, hold);
  if (!sink) {
    logger::Errorln("初始化消息队列错误,", sink.error());
    return 1;
  }
  int status = 0;
  {
    // The figures of the modules above status, as the driver's own program registers them.
    for (auto& source : status_sources::All()) status::AddSource(std::move(source));
    e2e::FileApp app(*sink, project, startText, statusListen, deliveryLag);
    auto drv = opcda::services::NewOpcdaDriver(opcda);
    status = app.Start(*drv);
  }
  (*sink)->Flush(std::chrono::seconds(2));
  (*sink)->Close();
  const mq::OutboxStats held = (*sink)->GetStats().outbox;
  logger::Infof("outbox at stop: {} held, {} in the store", held.messages, held.diskMessages);
  driver::ShutdownDone();
  return status;
}

bool HighAddressRun(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--high-address") return true;
  }
  return false;
}

}  // namespace

// --high-address reserves the low 4 GB before anything else is allocated (as 64-bit Windows
// places a high-entropy ASLR program's heap), so a pointer cut to 32 bits fails the run.
int main(int argc, char** argv) {
  const bool high = HighAddressRun(argc, argv);
  if (high) {
    std::string report;
    const bool reserved = highaddress::ReserveLowAddressSpace(report);
    std::cerr << report << std::endl;
    if (!reserved) return 1;
  }
  int status = driver::RunProgram(argc, argv, Run);
  std::string why;
  if (high && !highaddress::AllocationsAreHigh(why)) {
    std::cerr << "the high-address run ended with " << why << std::endl;
    status = 1;
  }
  return status;
}
