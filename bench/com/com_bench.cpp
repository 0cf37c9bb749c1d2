// Time of one read of all items of a connection across processes: through the automation
// wrapper, one OPCItem.Read per item (as the driver read until group reads) and
// OPCGroup.SyncRead in chunks (the com backend), both against stand_in_server.exe; and through
// the custom interfaces, IOPCSyncIO::Read in chunks (the da backend) against
// da_stand_in_server.exe and the proxy/stub built from our IDL. Each stand-in is a local server
// of its own. Built by the Windows test project and run under Wine by
// `scripts/test-windows --bench`; not part of CI.
//
//   com_bench.exe [--reads R] [--only group,per-item,da,subscribe] [--chunk C] [--in-process]
//                 [--seconds S] [N ...]
//   (default: 5 reads of 1000, 10000 and 50000 items, every method but subscribe)
//
// subscribe compares the com and da backends' two read modes against a stand-in of N items of
// which 1 % change each second (stand_in_server --change, da_stand_in_server --counters):
// polling (one read of all items a second, as the sync loop reads) and a subscription at a 1 s
// update rate. For each it prints the CPU
// time per second of this process (the driver's side) and of the stand-in's, over S seconds
// (default 30) after the first read or report.
//
// --only takes one method or several, separated by commas. --chunk sets the items per read and
// add call of the group and da reads (default: the backends' own). --in-process serves the
// stand-ins from the bench's own process instead, which shows what the calls cost without
// marshalling. Prints one Markdown row per method and size: items, method, adding the items,
// one read of all items (median of R), the same per item.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "da_stand_in.h"
#include "opcda/access/com/apartment.h"
#include "opcda/access/com/com.h"
#include "opcda/access/com/com_access.h"
#include "opcda/access/da/da_access.h"
#include "stand_in.h"

namespace {

namespace com = opcda::access::com;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Human(double s) {
  char buf[64];
  if (s >= 1) {
    std::snprintf(buf, sizeof buf, "%.2f s", s);
  } else if (s >= 1e-3) {
    std::snprintf(buf, sizeof buf, "%.1f ms", s * 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f µs", s * 1e6);
  }
  return buf;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::wstring BesideSelf(const wchar_t* name) {
  std::vector<wchar_t> buf(32768);
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  std::wstring path(buf.data(), n);
  return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

struct Row {
  std::size_t items;
  const char* method;
  double add;
  double read;
};

void Print(const Row& r) {
  std::printf("| %zu | %s | %s | %s | %s |\n", r.items, r.method, Human(r.add).c_str(),
              Human(r.read).c_str(), Human(r.read / static_cast<double>(r.items)).c_str());
  std::fflush(stdout);
}

// The da stand-in's class and ProgID for the bench.
const CLSID kDaClsid = dastandin::LocalClsid(0x70);
constexpr const wchar_t* kDaProgId = L"StandIn.DA.Bench";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "com_bench: %s\n", what.c_str());
  standin::UnregisterLocalServer();
  dastandin::UnregisterLocalServer(kDaClsid, kDaProgId);
  std::exit(1);
}

// The process of the da stand-in, from its vendor text; 0 when it does not answer.
DWORD DaServerPid(const CLSID& clsid) {
  com::ComPtr<IOPCServer> server;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, __uuidof(IOPCServer),
                              server.ReceiveVoid()))) {
    return 0;
  }
  OPCSERVERSTATUS* st = nullptr;
  if (FAILED(server->GetStatus(&st)) || st == nullptr) return 0;
  const DWORD pid = dastandin::PidOf(st->szVendorInfo != nullptr ? st->szVendorInfo : L"");
  CoTaskMemFree(st->szVendorInfo);
  CoTaskMemFree(st);
  return pid;
}

// The group read of a backend: com (OPCGroup.SyncRead) or da (IOPCSyncIO::Read).
Row GroupRead(const std::vector<std::string>& ids, int reads, std::size_t chunk, bool da) {
  com::ComOptions opts;
  if (chunk > 0) opts.readChunk = opts.addChunk = chunk;
  opts.addTimeout = std::chrono::minutes(10);
  opts.callTimeout = std::chrono::minutes(2);
  auto access = da ? opcda::access::da::NewAccess(opts) : com::NewAccess(opts);
  auto conn = access->Open(utils::Context::Background(),
                           da ? com::Narrow(kDaProgId) : std::string("Sim.OPC.1"), {""}, {});
  if (!conn) Die("open: " + conn.error().Text());
  const auto a0 = Clock::now();
  if (auto err = (*conn)->AddItems(ids)) Die("AddItems: " + err->Text().substr(0, 300));
  const double add = Seconds(Clock::now() - a0);
  std::vector<double> times;
  for (int i = 0; i <= reads; ++i) {
    const auto t0 = Clock::now();
    auto r = (*conn)->ReadAll(utils::Context::Background());
    const double t = Seconds(Clock::now() - t0);
    if (r.size() != ids.size()) Die("group read gave " + std::to_string(r.size()) + " items");
    for (const auto& [id, st] : r) {
      if (!st.error.empty()) Die("group read of " + id + ": " + st.error);
    }
    if (i > 0) times.push_back(t);  // the first read warms up
  }
  (*conn)->Close();
  return Row{ids.size(), da ? "da (IOPCSyncIO::Read)" : "com group (SyncRead)", add, Median(times)};
}

// One OPCItem.Read per item, as the driver did before group reads.
Row PerItemRead(const std::vector<std::string>& ids, int reads) {
  CLSID clsid{};
  if (FAILED(CLSIDFromProgID(L"OPC.Automation.1", &clsid))) Die("OPC.Automation.1 not mapped");
  com::Dispatch server;
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, server.ReceiveVoid());
  if (FAILED(hr)) Die("create: " + com::HresultText(hr));
  {
    std::vector<com::Variant> args;
    args.push_back(com::Variant::Text(std::string("Sim.OPC.1")));
    if (auto r = com::CallMethod(server.get(), L"Connect", args); !r) Die(r.error().Text());
  }
  auto groups = com::GetObjectProperty(server.get(), L"OPCGroups");
  if (!groups) Die(groups.error().Text());
  auto group = com::CallForObject(groups->get(), L"Add");
  if (!group) Die(group.error().Text());
  auto items = com::GetObjectProperty(group->get(), L"OPCItems");
  if (!items) Die(items.error().Text());

  const auto a0 = Clock::now();
  std::vector<com::Dispatch> objs;
  objs.reserve(ids.size());
  for (const auto& id : ids) {
    std::vector<com::Variant> args;
    args.push_back(com::Variant::Text(id));
    args.push_back(com::Variant::Int(1));
    auto item = com::CallForObject(items->get(), L"AddItem", args);
    if (!item) Die("AddItem " + id + ": " + item.error().Text());
    objs.push_back(std::move(item).value());
  }
  const double add = Seconds(Clock::now() - a0);

  std::vector<double> times;
  for (int i = 0; i <= reads; ++i) {
    const auto t0 = Clock::now();
    for (const auto& obj : objs) {
      com::Variant value, quality, stamp;
      std::vector<com::Variant> args;
      args.push_back(com::Variant::Short(1));
      args.push_back(com::Variant::RefTo(value));
      args.push_back(com::Variant::RefTo(quality));
      args.push_back(com::Variant::RefTo(stamp));
      com::Variant ignored;
      if (auto f = com::InvokeRaw(obj.get(), L"Read", DISPATCH_METHOD, args, ignored)) {
        Die("Read: " + f->Text());
      }
    }
    const double t = Seconds(Clock::now() - t0);
    if (i > 0) times.push_back(t);
  }
  objs.clear();
  com::Variant ignored;
  com::InvokeRaw(server.get(), L"Disconnect", DISPATCH_METHOD, {}, ignored);
  return Row{ids.size(), "com per item (OPCItem.Read)", add, Median(times)};
}

// CPU time (user and kernel) a process has used, in seconds.
double CpuSeconds(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  auto s = [](const FILETIME& f) {
    return static_cast<double>((static_cast<std::uint64_t>(f.dwHighDateTime) << 32) |
                               f.dwLowDateTime) /
           1e7;
  };
  return s(kernel) + s(user);
}

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string ReadWholeFile(const std::wstring& path) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return {};
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(f);
  return out;
}

// Under Wine, GetProcessTimes of another process answers with the caller's own times, and
// the calls between processes run through the wineserver (its named pipes): both are read
// from Linux's /proc through Wine's Z: drive instead. The /proc folder of the first process
// whose command line holds `what` (with `program`: whose program name ends with it) and, when
// given, whose environment holds `env`.
std::wstring LinuxProcOf(const std::string& what, const std::string& env = {},
                         bool program = false) {
  WIN32_FIND_DATAW e;
  HANDLE h = FindFirstFileW(L"Z:\\proc\\*", &e);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::wstring found;
  do {
    if (e.cFileName[0] < L'0' || e.cFileName[0] > L'9') continue;
    const std::wstring dir = std::wstring(L"Z:\\proc\\") + e.cFileName;
    const std::string cmdline = ReadWholeFile(dir + L"\\cmdline");
    const std::string name = cmdline.substr(0, cmdline.find('\0'));
    if (program ? !name.ends_with(what) : cmdline.find(what) == std::string::npos) continue;
    if (!env.empty() && ReadWholeFile(dir + L"\\environ").find(env) == std::string::npos) {
      continue;
    }
    found = dir;
    break;
  } while (FindNextFileW(h, &e));
  FindClose(h);
  return found;
}

// User and system time from /proc/PID/stat (fields 14 and 15, in ticks of 1/100 s).
double LinuxCpuSeconds(const std::wstring& dir) {
  const std::string stat = ReadWholeFile(dir + L"\\stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < stat.size()) {
    const auto end = stat.find(' ', at);
    fields.push_back(stat.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (fields.size() < 13) return 0;
  return (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) /
         100;
}

// The CPU time a process has used so far, in seconds.
struct CpuMeter {
  HANDLE process = nullptr;  // Windows
  std::wstring proc;         // under Wine: its /proc folder
  double Now() const { return proc.empty() ? CpuSeconds(process) : LinuxCpuSeconds(proc); }
};

struct CpuRow {
  std::size_t items;
  const char* mode;
  double driver;      // CPU seconds per second
  double standIn;     // CPU seconds per second
  double wineserver;  // CPU seconds per second; negative: not under Wine
  double changes;     // item states taken per second
};

void Print(const CpuRow& r) {
  char wine[32] = "-";
  if (r.wineserver >= 0) std::snprintf(wine, sizeof wine, "%.1f %%", r.wineserver * 100);
  std::printf("| %zu | %s | %.1f %% | %.1f %% | %s | %.0f |\n", r.items, r.mode, r.driver * 100,
              r.standIn * 100, wine, r.changes);
  std::fflush(stdout);
}

// Poll or subscribe against a stand-in of its own whose items change at 1 % a second.
CpuRow ReadMode(const std::vector<std::string>& ids, bool subscribe, int seconds, bool da) {
  std::string why;
  CLSID clsid{};
  const std::wstring changing = std::to_wstring(std::max<std::size_t>(1, ids.size() / 100));
  const std::wstring items = L"--items " + std::to_wstring(ids.size());
  if (da) {
    // A class for each run: Wine keeps an ended server's class taken.
    clsid = dastandin::LocalClsid(subscribe ? 0x72 : 0x71);
    if (!dastandin::RegisterProxyStub(BesideSelf(L"opcda_da_ps.dll"), true, why) ||
        !dastandin::RegisterLocalServer(clsid, kDaProgId, BesideSelf(L"da_stand_in_server.exe"),
                                        items + L" --counters " + changing + L" --idle-ms 1000",
                                        why)) {
      Die(why);
    }
  } else if (!standin::RegisterLocalServer(BesideSelf(L"stand_in_server.exe"),
                                           items + L" --change " + changing + L" --idle-ms 1000",
                                           why, &clsid)) {
    Die(why);
  }
  com::ComOptions opts;
  opts.addTimeout = std::chrono::minutes(10);
  opts.callTimeout = std::chrono::minutes(2);
  auto access = da ? opcda::access::da::NewAccess(opts) : com::NewAccess(opts);
  auto conn = access->Open(utils::Context::Background(),
                           da ? com::Narrow(kDaProgId) : std::string("Sim.OPC.1"), {""}, {});
  if (!conn) Die("open: " + conn.error().Text());
  if (auto err = (*conn)->AddItems(ids)) Die("AddItems: " + err->Text().substr(0, 300));
  CpuMeter driver{GetCurrentProcess(), {}};
  CpuMeter server;
  CpuMeter wineserver;
  if (UnderWine()) {
    // Files are opened by the wineserver: /proc/self would be its own. This process is found
    // like the others, by its command line and its Wine prefix.
    wchar_t text[64];
    StringFromGUID2(clsid, text, 64);
    server.proc = LinuxProcOf(com::Narrow(text));
    wchar_t prefix[1024];
    const DWORD n = GetEnvironmentVariableW(L"WINEPREFIX", prefix, 1024);
    if (n > 0 && n < 1024) {
      const std::string env = "WINEPREFIX=" + com::Narrow(prefix) + '\0';
      wineserver.proc = LinuxProcOf("wineserver", env);
      driver.proc = LinuxProcOf("com_bench.exe", env, true);
    }
    if (server.proc.empty() || wineserver.proc.empty() || driver.proc.empty()) {
      Die("this process, the stand-in or the wineserver not found in /proc");
    }
    std::fprintf(stderr, "CPU of %ls (driver), %ls (stand-in), %ls (wineserver)\n",
                 driver.proc.c_str(), server.proc.c_str(), wineserver.proc.c_str());
  } else {
    const DWORD pid = da ? DaServerPid(clsid) : standin::LocalServerPid(clsid);
    server.process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (server.process == nullptr) Die("cannot open the stand-in's process");
  }

  // As the driver's cache: every state by position, each report moved in.
  std::mutex mu;
  std::condition_variable cv;
  opcda::access::ReadStates cache(ids.size());
  std::size_t taken = 0;
  std::size_t seen = 0;  // positions with a value
  const auto ctx = utils::Context::Background();
  if (subscribe) {
    opcda::access::SubscribeOptions so;
    so.updateRate = std::chrono::seconds(1);
    so.onChange = [&](std::vector<opcda::access::ItemChange>& changes) {
      std::lock_guard lock(mu);
      for (auto& c : changes) {
        if (c.position >= cache.size()) continue;
        if (cache[c.position].value.IsNull()) ++seen;
        cache[c.position] = std::move(c.state);
      }
      taken += changes.size();
      cv.notify_all();
    };
    if (auto err = (*conn)->Subscribe(so)) Die("Subscribe: " + err->Text());
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::minutes(5), [&] { return seen == ids.size(); })) {
      Die("the first report did not bring every item");
    }
    taken = 0;
  } else {
    (*conn)->ReadInto(ctx, cache);
  }

  const double driver0 = driver.Now();
  const double server0 = server.Now();
  const double wine0 = wineserver.proc.empty() ? 0 : wineserver.Now();
  const auto t0 = Clock::now();
  auto next = t0;
  opcda::access::ReadStates states;
  for (int i = 0; i < seconds; ++i) {
    next += std::chrono::seconds(1);
    if (!subscribe) {
      (*conn)->ReadInto(ctx, states);
      if (states.size() != ids.size()) Die("poll read " + std::to_string(states.size()));
      std::lock_guard lock(mu);
      for (std::size_t k = 0; k < states.size(); ++k) cache[k] = std::move(states[k]);
      taken += ids.size();
    }
    std::this_thread::sleep_until(next);
  }
  const double elapsed = Seconds(Clock::now() - t0);
  const double driverCpu = (driver.Now() - driver0) / elapsed;
  const double standIn = (server.Now() - server0) / elapsed;
  const double wine = wineserver.proc.empty() ? -1 : (wineserver.Now() - wine0) / elapsed;
  if (server.process != nullptr) CloseHandle(server.process);
  (*conn)->Close();
  if (da) {
    dastandin::EndLocalServer(clsid);
    dastandin::UnregisterLocalServer(clsid, kDaProgId);
  } else {
    standin::UnregisterLocalServer();
  }
  std::lock_guard lock(mu);
  const char* mode = da ? (subscribe ? "da subscribe (OnDataChange)" : "da poll (IOPCSyncIO::Read)")
                        : (subscribe ? "com subscribe (DataChange)" : "com poll (SyncRead)");
  return CpuRow{ids.size(), mode, driverCpu, standIn, wine, static_cast<double>(taken) / elapsed};
}

}  // namespace

int main(int argc, char** argv) {
  int reads = 5;
  std::string only;
  std::size_t chunk = 0;
  bool inProcess = false;
  int seconds = 30;
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reads" && i + 1 < argc) {
      reads = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--in-process") {
      inProcess = true;
    } else if (a == "--chunk" && i + 1 < argc) {
      chunk = static_cast<std::size_t>(std::strtoull(argv[++i], nullptr, 10));
    } else {
      sizes.push_back(static_cast<std::size_t>(std::strtoull(a.c_str(), nullptr, 10)));
    }
  }
  if (sizes.empty()) sizes = {1000, 10000, 50000};
  const std::size_t most = *std::max_element(sizes.begin(), sizes.end());
  auto named = [&](const std::string& method) {
    return ("," + only + ",").find("," + method + ",") != std::string::npos;
  };
  auto wanted = [&](const std::string& method) { return only.empty() || named(method); };

  com::Apartment apartment;
  if (auto err = apartment.status()) Die(err->Text());
  std::string why;
  if (named("subscribe")) {
    // Each mode against a stand-in process of its own, started and ended here.
    std::printf(
        "| items | read mode | driver CPU | stand-in CPU | wineserver CPU | item states taken "
        "per s |\n");
    std::printf("|---:|---|---:|---:|---:|---:|\n");
    for (std::size_t n : sizes) {
      std::vector<std::string> ids;
      ids.reserve(n);
      for (std::size_t i = 1; i <= n; ++i) ids.push_back("Item." + std::to_string(i));
      for (const bool da : {false, true}) {
        Print(ReadMode(ids, false, seconds, da));
        Print(ReadMode(ids, true, seconds, da));
      }
    }
    if (only == "subscribe") return 0;
  }
  if (inProcess) {
    for (std::size_t n = 1; n <= most; ++n) {
      standin::ItemSetup s;
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_R8;
      v.dblVal = static_cast<double>(n);
      s.value = com::Variant::Attach(v);
      standin::World::Get().SetItem("Item." + std::to_string(n), std::move(s));
    }
    if (!standin::Register(why)) Die(why);
    for (std::size_t n = 1; n <= most; ++n) {
      dastandin::Item item;
      item.value.get()->vt = VT_R8;
      item.value.get()->dblVal = static_cast<double>(n);
      GetSystemTimeAsFileTime(&item.time);
      dastandin::World::Get().SetItem("Item." + std::to_string(n), std::move(item));
    }
    if (!dastandin::RegisterInProcess(why) ||
        !dastandin::MapProgId(kDaProgId, dastandin::kInProcClsid)) {
      Die(why);
    }
  } else {
    // One server process of each kind serves every size: it holds the largest set of items.
    const std::wstring args = L"--items " + std::to_wstring(most) + L" --idle-ms 2000";
    if (!standin::RegisterLocalServer(BesideSelf(L"stand_in_server.exe"), args, why) ||
        !dastandin::RegisterProxyStub(BesideSelf(L"opcda_da_ps.dll"), true, why) ||
        !dastandin::RegisterLocalServer(kDaClsid, kDaProgId, BesideSelf(L"da_stand_in_server.exe"),
                                        args, why)) {
      Die(why);
    }
  }
  std::printf("| items | method | adding the items | one read of all items | per item |\n");
  std::printf("|---:|---|---:|---:|---:|\n");
  for (std::size_t n : sizes) {
    std::vector<std::string> ids;
    ids.reserve(n);
    for (std::size_t i = 1; i <= n; ++i) ids.push_back("Item." + std::to_string(i));
    if (wanted("da")) Print(GroupRead(ids, reads, chunk, true));
    if (wanted("group")) Print(GroupRead(ids, reads, chunk, false));
    // The per-item read takes long at the largest sizes: fewer rounds there.
    if (wanted("per-item")) Print(PerItemRead(ids, n > 10000 ? 1 : reads));
  }
  if (inProcess) {
    dastandin::UnregisterInProcess();
    dastandin::UnmapProgId(kDaProgId);
    standin::Unregister();
  } else {
    dastandin::UnregisterLocalServer(kDaClsid, kDaProgId);
    dastandin::RegisterProxyStub(BesideSelf(L"opcda_da_ps.dll"), false, why);
    standin::UnregisterLocalServer();
  }
  return 0;
}
