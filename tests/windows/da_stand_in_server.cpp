// The custom-interface stand-in as a local server of its own, so that every call crosses
// processes through the proxy/stub, as with a real server. COM starts it from the command line
// that RegisterLocalServer wrote; the arguments say what it serves:
//   --clsid {CLSID}     the class it serves (required)
//   --items N           items Item.1 ... Item.N, VT_R8, value i, good quality, time now
//   --int ID            an item of type VT_I4, value 7
//   --bad ID            an item with bad quality (comm failure)
//   --waiting ID        an item waiting for initial data (quality 0x20, no value, no time)
//   --fail ID           a read of that item fails (0x80004005)
//   --refuse ID         a write to that item is refused (access rights)
//   --hang ID           a read of that item never returns
//   --changing ID       a counter (VT_R8) that steps every 50 ms
//   --counters N        Item.1 ... Item.N (of --items, which comes first) step every second
//   --silent            groups report nothing of their own (refreshes are still answered)
//   --high-address      reserve the low 4 GB first, so the server's memory is above it
//   --tree              the browse shows the small plant of SampleSpace (da_stand_in_space.h)
//   --flat-space        ... as one flat list
//   --browse-fails      every browse call fails
//   --idle-ms MS        ends MS after its last object went away (default 3000)
// Run by hand, "--register ARGS" registers it (ProgID StandIn.DA.1, a new class id, printed; the
// proxy/stub opcda_da_ps.dll beside it) for a driver to use, and "--unregister" ends the server
// of that class, if one runs, and removes the registration.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "da_stand_in.h"
#include "da_stand_in_space.h"
#include "high_address.h"
#include "opcda/access/com/apartment.h"

namespace {

std::wstring SelfPath() {
  std::vector<wchar_t> buf(MAX_PATH);
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n < buf.size()) return std::wstring(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

std::wstring Beside(const std::wstring& name) {
  const std::wstring self = SelfPath();
  return self.substr(0, self.find_last_of(L"\\/") + 1) + name;
}

dastandin::Item Double(double x, WORD quality) {
  dastandin::Item item;
  item.value.get()->vt = VT_R8;
  item.value.get()->dblVal = x;
  item.quality = quality;
  GetSystemTimeAsFileTime(&item.time);
  return item;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::wstring> args(argv + 1, argv + argc);
  namespace ds = dastandin;
  if (!args.empty() && (args[0] == L"--register" || args[0] == L"--unregister")) {
    opcda::access::com::Apartment apartment;
    std::string why;
    if (args[0] == L"--unregister") {
      CLSID clsid{};
      bool ended = true;
      if (SUCCEEDED(CLSIDFromProgID(ds::kProgId, &clsid))) {
        ended = ds::EndLocalServer(clsid);
        ds::UnregisterLocalServer(clsid, ds::kProgId);
      }
      ds::RegisterProxyStub(Beside(L"opcda_da_ps.dll"), false, why);
      return ended ? 0 : 1;
    }
    // A class of its own for every registration, so that no activation reaches a server an
    // earlier registration left running (Wine's class table keeps what nothing revoked).
    CLSID clsid{};
    if (FAILED(CoCreateGuid(&clsid))) return 1;
    std::wstring rest;
    for (std::size_t i = 1; i < args.size(); ++i) rest += (i > 1 ? L" " : L"") + args[i];
    if (!ds::RegisterProxyStub(Beside(L"opcda_da_ps.dll"), true, why) ||
        !ds::RegisterLocalServer(clsid, ds::kProgId, SelfPath(), rest, why)) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return 1;
    }
    std::printf("%s\n", opcda::access::com::Narrow(ds::ClsidText(clsid)).c_str());
    return 0;
  }
  for (const auto& a : args) {
    if (a == L"--tree" || a == L"--flat-space") ds::SampleSpace();
    if (a == L"--flat-space") ds::Space::Get().SetFlat(true);
    if (a == L"--browse-fails") ds::Space::Get().SetFails(true);
    if (a == L"--silent") ds::World::Get().SetSilent(true);
    if (a == L"--high-address") {
      std::string report;
      if (!highaddress::ReserveLowAddressSpace(report)) {
        std::fprintf(stderr, "%s\n", report.c_str());
        return 1;
      }
    }
  }

  opcda::access::com::Apartment apartment;
  if (auto err = apartment.status()) {
    std::fprintf(stderr, "%s\n", err->Text().c_str());
    return 1;
  }
  auto& world = ds::World::Get();
  CLSID clsid{};
  bool haveClass = false;
  long idleMs = 3000;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    const std::wstring& key = args[i];
    const std::wstring& value = args[i + 1];
    const std::string id = opcda::access::com::Narrow(value);
    if (key == L"--clsid") {
      haveClass = SUCCEEDED(CLSIDFromString(value.c_str(), &clsid));
    } else if (key == L"--items") {
      const long n = std::wcstol(value.c_str(), nullptr, 10);
      for (long k = 1; k <= n; ++k) {
        world.SetItem("Item." + std::to_string(k), Double(static_cast<double>(k), 0xC0));
      }
    } else if (key == L"--int") {
      ds::Item item;
      item.value.get()->vt = VT_I4;
      item.value.get()->lVal = 7;
      GetSystemTimeAsFileTime(&item.time);
      world.SetItem(id, std::move(item));
    } else if (key == L"--bad") {
      world.SetItem(id, Double(-1, 0x18));
    } else if (key == L"--waiting") {
      ds::Item item;  // VT_EMPTY of type VT_R8 is not to be had: the server's type is unknown
      item.quality = 0x20;
      world.SetItem(id, std::move(item));
    } else if (key == L"--fail") {
      ds::Item item = Double(-1, 0xC0);
      item.readError = E_FAIL;
      world.SetItem(id, std::move(item));
    } else if (key == L"--refuse") {
      ds::Item item = Double(0, 0xC0);
      item.writeError = ds::kBadRights;
      world.SetItem(id, std::move(item));
    } else if (key == L"--hang") {
      ds::Item item = Double(0, 0xC0);
      item.hang = true;
      world.SetItem(id, std::move(item));
    } else if (key == L"--changing") {
      ds::Item item;
      item.value.get()->vt = VT_R8;
      item.stepMs = 50;
      world.SetItem(id, std::move(item));
    } else if (key == L"--counters") {
      const long n = std::wcstol(value.c_str(), nullptr, 10);
      for (long k = 1; k <= n; ++k) {
        ds::Item item;
        item.value.get()->vt = VT_R8;
        item.stepMs = 1000;
        world.SetItem("Item." + std::to_string(k), std::move(item));
      }
    } else if (key == L"--idle-ms") {
      idleMs = std::wcstol(value.c_str(), nullptr, 10);
    }
  }
  if (!haveClass) {
    std::fprintf(stderr, "--clsid {CLSID} is required\n");
    return 2;
  }
  world.SetErrorText(ds::kBadRights, L"stand-in: the item is read-only");
  return ds::ServeLocal(clsid, std::chrono::milliseconds(idleMs));
}
