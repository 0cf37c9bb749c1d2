// Time of one read of all items of a connection across processes: through the automation
// wrapper, one OPCItem.Read per item (as the driver read until group reads) and
// OPCGroup.SyncRead in chunks (the com backend), both against stand_in_server.exe; and through
// the custom interfaces, IOPCSyncIO::Read in chunks (the da backend) against
// da_stand_in_server.exe and the proxy/stub built from our IDL. Each stand-in is a local server
// of its own. Built by the Windows test project and run under Wine by
// `scripts/test-windows --bench`; not part of CI.
//
//   com_bench.exe [--reads R] [--only group,per-item,da] [--chunk C] [--in-process] [N ...]
//   (default: 5 reads of 1000, 10000 and 50000 items, every method)
//
// --only takes one method or several, separated by commas. --chunk sets the items per read and
// add call of the group and da reads (default: the backends' own). --in-process serves the
// stand-ins from the bench's own process instead, which shows what the calls cost without
// marshalling. Prints one Markdown row per method and size: items, method, adding the items,
// one read of all items (median of R), the same per item.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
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

}  // namespace

int main(int argc, char** argv) {
  int reads = 5;
  std::string only;
  std::size_t chunk = 0;
  bool inProcess = false;
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reads" && i + 1 < argc) {
      reads = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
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
  auto wanted = [&](const std::string& method) {
    return only.empty() || ("," + only + ",").find("," + method + ",") != std::string::npos;
  };

  com::Apartment apartment;
  if (auto err = apartment.status()) Die(err->Text());
  std::string why;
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
