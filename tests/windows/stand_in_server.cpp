// The stand-in automation server as a local server of its own, so that calls cross processes
// as they do with a real server. COM starts it with "-Embedding" from the command line that
// RegisterLocalServer wrote; the other arguments say what it serves:
//   --items N           items Item.1 ... Item.N, VT_R8, value i, good quality
//   --bad ID            that item reads with bad quality (comm failure)
//   --fail ID           a read of that item fails
//   --idle-ms MS        ends MS after its last object went away (default 3000)
//   --high-address      reserve the low 4 GB first, so the server's memory is above it
//   --delay-ms MS       waits MS before it serves: a server slow to start
//   --change N          N of the items change each second (in turn, a tenth every 100 ms:
//                       value + 1, good, the time of the change)
//   --stats NAME        writes "reads R reports P sinks S" (item reads, change reports sent,
//                       sinks connected) to the file NAME beside the program, every 200 ms
//   --clsid {ID}        the class it serves (RegisterLocalServer writes it)
//   --browse hierarchical|flat|fail   serves the sample address space (BrowseSpace::SetSample)
//                       organised so, or fails CreateBrowser with E_NOTIMPL
// Run by hand, "--register ARGS" and "--unregister" write or remove its registration for the
// current user (HKCU), for a driver or another program to use; each --register makes a class id
// of its own, and --unregister ends the server the registration started (by its process id,
// waiting for it) before it removes the keys.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "high_address.h"
#include "opcda/access/com/apartment.h"
#include "stand_in.h"

namespace {

std::wstring SelfPath() {
  std::vector<wchar_t> buf(MAX_PATH);
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n < buf.size()) return std::wstring(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::wstring> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == L"--unregister") {
    standin::UnregisterLocalServer();
    return 0;
  }
  if (!args.empty() && args[0] == L"--register") {
    std::wstring rest;
    for (std::size_t i = 1; i < args.size(); ++i) rest += (i > 1 ? L" " : L"") + args[i];
    std::string why;
    CLSID clsid{};
    if (!standin::RegisterLocalServer(SelfPath(), rest, why, &clsid)) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return 1;
    }
    // The class id of this registration, for whoever looks for its server.
    wchar_t text[64];
    StringFromGUID2(clsid, text, 64);
    std::printf("%ls\n", text);
    return 0;
  }

  for (const auto& a : args) {
    if (a != L"--high-address") continue;
    std::string report;
    if (!highaddress::ReserveLowAddressSpace(report)) {
      std::fprintf(stderr, "%s\n", report.c_str());
      return 1;
    }
  }
  opcda::access::com::Apartment apartment;
  if (auto err = apartment.status()) {
    std::fprintf(stderr, "%s\n", err->Text().c_str());
    return 1;
  }
  auto& world = standin::World::Get();
  long items = 0;
  long idleMs = 3000;
  long delayMs = 0;
  long changes = 0;
  std::wstring statsName;
  CLSID clsid{};
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    const std::wstring& key = args[i];
    const std::wstring& value = args[i + 1];
    if (key == L"--items") {
      items = std::wcstol(value.c_str(), nullptr, 10);
      for (long n = 1; n <= items; ++n) {
        standin::ItemSetup s;
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_R8;
        v.dblVal = static_cast<double>(n);
        s.value = opcda::access::com::Variant::Attach(v);
        world.SetItem("Item." + std::to_string(n), std::move(s));
      }
    } else if (key == L"--bad" || key == L"--fail") {
      standin::ItemSetup s;
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_R8;
      v.dblVal = -1;
      s.value = opcda::access::com::Variant::Attach(v);
      if (key == L"--bad") s.quality = 0x18;
      if (key == L"--fail") s.failRead = true;
      world.SetItem(opcda::access::com::Narrow(value), std::move(s));
    } else if (key == L"--browse") {
      auto& space = standin::BrowseSpace::Get();
      space.SetSample();
      space.SetFlat(value == L"flat");
      if (value == L"fail") space.FailBrowse(E_NOTIMPL);
    } else if (key == L"--idle-ms") {
      idleMs = std::wcstol(value.c_str(), nullptr, 10);
    } else if (key == L"--stats") {
      statsName = value;
    } else if (key == L"--change") {
      changes = std::wcstol(value.c_str(), nullptr, 10);
    } else if (key == L"--delay-ms") {
      delayMs = std::wcstol(value.c_str(), nullptr, 10);
    } else if (key == L"--clsid") {
      if (FAILED(CLSIDFromString(value.c_str(), &clsid))) {
        std::fprintf(stderr, "--clsid: not a class id\n");
        return 2;
      }
    }
  }
  if (IsEqualCLSID(clsid, CLSID{})) {
    std::fprintf(stderr, "no --clsid: start it through COM after --register\n");
    return 2;
  }
  standin::RecordLocalServerPid(clsid);
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  std::atomic<bool> served{false};
  std::thread changer;
  if (changes > 0 && items > 0) {
    changer = std::thread([&] {
      long next = 0;
      long owed = 0;  // tenths of a change carried to the next step
      while (!served) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        owed += changes;
        SYSTEMTIME now;
        GetSystemTime(&now);
        DATE stamp = 0;
        SystemTimeToVariantTime(&now, &stamp);
        for (; owed >= 10; owed -= 10) {
          next = next % items + 1;
          VARIANT v;
          VariantInit(&v);
          v.vt = VT_R8;
          v.dblVal = static_cast<double>(next) + stamp;
          world.Change("Item." + std::to_string(next), opcda::access::com::Variant::Attach(v), 0xC0,
                       stamp);
        }
      }
    });
  }
  std::thread stats;
  if (!statsName.empty()) {
    const std::wstring self = SelfPath();
    const std::wstring path = self.substr(0, self.find_last_of(L"\\/") + 1) + statsName;
    stats = std::thread([&world, &served, path] {
      while (!served) {
        char line[128];
        const int n = std::snprintf(line, sizeof line, "reads %zu reports %d sinks %d\n",
                                    world.ReadSources().size(), world.ReportsSent(), world.Sinks());
        HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                               0, nullptr);
        if (f != INVALID_HANDLE_VALUE) {
          DWORD written = 0;
          WriteFile(f, line, static_cast<DWORD>(n), &written, nullptr);
          CloseHandle(f);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  const int rc = standin::ServeLocal(clsid, std::chrono::milliseconds(idleMs));
  served = true;
  if (changer.joinable()) changer.join();
  if (stats.joinable()) stats.join();
  return rc;
}
