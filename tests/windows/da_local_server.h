// The custom-interface stand-in as a local server of its own for one test (da_stand_in_server.exe
// beside the test program), and what the tests ask of its process.
#pragma once

#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "da_stand_in.h"
#include "test_flags.h"

namespace dalocal {

namespace ds = dastandin;
namespace com = opcda::access::com;

inline std::wstring BesideSelf(const std::wstring& name) {
  std::vector<wchar_t> buf(MAX_PATH);
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  std::wstring path(buf.data(), n);
  return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

inline bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// One local server per test, of a class of its own, so no test meets another's process; the
// high-address run has classes of its own too, as Wine keeps a killed server's class
// registered while its wineserver runs (numbers in use: da_access_test.cpp 1 to 3, 10 and 11;
// da_subscribe_test.cpp 12 to 14; the high-address run adds 16). `progIdOf` names the ProgID after
// another number (0: its own), for a server that takes over a name.
class LocalServer {
 public:
  LocalServer(unsigned char n, const std::wstring& args, unsigned char progIdOf = 0)
      : clsid_(ds::LocalClsid(Numbered(n))),
        progId_(L"StandIn.DA.Local" + std::to_wstring(Numbered(progIdOf != 0 ? progIdOf : n))) {
    std::wstring all = args + L" --idle-ms 500";
    if (testflags::HighAddress()) all += L" --high-address";
    ok_ =
        ds::RegisterLocalServer(clsid_, progId_, BesideSelf(L"da_stand_in_server.exe"), all, why_);
  }
  ~LocalServer() { ds::UnregisterLocalServer(clsid_, progId_); }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  std::string ProgId() const { return com::Narrow(progId_); }
  std::string Clsid() const { return com::Narrow(ds::ClsidText(clsid_)); }

  // The server's process, asked for by a connection of the test's own; 0 when none answers.
  DWORD Pid() const { return ds::PidOf(VendorInfo()); }
  // The items the server's process has read for its clients (IOPCSyncIO::Read); -1: no answer.
  long Reads() const {
    const std::wstring info = VendorInfo();
    const auto at = info.find(L" reads ");
    if (at == std::wstring::npos) return -1;
    return std::wcstol(info.c_str() + at + 7, nullptr, 10);
  }
  static bool Kill(DWORD pid) {
    HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (p == nullptr) return false;
    const bool done = TerminateProcess(p, 9) && WaitForSingleObject(p, 10'000) == WAIT_OBJECT_0;
    CloseHandle(p);
    return done;
  }

 private:
  static unsigned char Numbered(unsigned char n) {
    return static_cast<unsigned char>(testflags::HighAddress() ? n + 16 : n);
  }

  std::wstring VendorInfo() const {
    com::ComPtr<IOPCServer> server;
    if (FAILED(CoCreateInstance(clsid_, nullptr, CLSCTX_LOCAL_SERVER, __uuidof(IOPCServer),
                                server.ReceiveVoid()))) {
      return {};
    }
    OPCSERVERSTATUS* st = nullptr;
    if (FAILED(server->GetStatus(&st)) || st == nullptr) return {};
    std::wstring info = st->szVendorInfo != nullptr ? st->szVendorInfo : L"";
    CoTaskMemFree(st->szVendorInfo);
    CoTaskMemFree(st);
    return info;
  }

  CLSID clsid_;
  std::wstring progId_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace dalocal
