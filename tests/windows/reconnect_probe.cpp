// Shows what becomes of a local server's class after its process is killed: creates the
// automation object (COM starts stand_in_server.exe), kills that process, then creates the
// object again, in this process and in a new one. Prints one line per step with its HRESULT.
// Run by scripts/test-windows --reconnect-probe after stand_in_server.exe --register.
#include <windows.h>

#include <objbase.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

constexpr const wchar_t* kProgId = L"OPC.Automation.1";

HRESULT Create(DWORD context, const char* step) {
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(kProgId, &clsid);
  IDispatch* obj = nullptr;
  if (SUCCEEDED(hr)) {
    hr = CoCreateInstance(clsid, nullptr, context, IID_IDispatch, reinterpret_cast<void**>(&obj));
  }
  std::printf("%s: 0x%08lX\n", step, static_cast<unsigned long>(hr));
  if (obj != nullptr) obj->Release();
  return hr;
}

// Ends every stand_in_server.exe as a crash would: no revocation of its classes.
int KillServers() {
  int killed = 0;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (_wcsicmp(e.szExeFile, L"stand_in_server.exe") != 0) continue;
    if (HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, e.th32ProcessID)) {
      TerminateProcess(p, 9);
      WaitForSingleObject(p, 10000);
      CloseHandle(p);
      ++killed;
    }
  }
  CloseHandle(snap);
  return killed;
}

DWORD RunChild(const wchar_t* self) {
  std::wstring cmd = std::wstring(L"\"") + self + L"\" --create-only";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return GetLastError();
  }
  WaitForSingleObject(pi.hProcess, 120000);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (argc > 1 && std::wcscmp(argv[1], L"--create-only") == 0) {
    const HRESULT hr = Create(CLSCTX_LOCAL_SERVER, "new process, after the kill");
    CoUninitialize();
    return SUCCEEDED(hr) ? 0 : 1;
  }
  int failed = 0;
  failed += FAILED(Create(CLSCTX_LOCAL_SERVER, "first create"));
  std::printf("servers killed: %d\n", KillServers());
  Sleep(1000);
  Create(CLSCTX_LOCAL_SERVER, "same process, after the kill");
  Create(CLSCTX_ALL, "same process, CLSCTX_ALL");
  const DWORD child = RunChild(argv[0]);
  std::printf("new process exit: %lu\n", static_cast<unsigned long>(child));
  CoUninitialize();
  return failed;
}
