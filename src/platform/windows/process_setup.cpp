#include <windows.h>

#include <objbase.h>

#include <fmt/format.h>

#include "platform/process_setup.h"

namespace platform {

namespace {
utils::Error ComError(const char* what, HRESULT hr) {
  return utils::Error(fmt::format("{}: 0x{:08X}", what, static_cast<unsigned long>(hr)));
}
}  // namespace

ProcessSetup::ProcessSetup() {
  SetConsoleOutputCP(CP_UTF8);
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  comJoined_ = SUCCEEDED(hr);  // S_FALSE: already a member, still to be balanced
  if (FAILED(hr)) {
    error_ = ComError("COM initialisation failed", hr);
    return;
  }
  // A client that only calls out: servers may check who calls (authenticated at connect) and
  // identify the caller, but not act as it; who may call in is left to the machine's DCOM
  // access permissions (no descriptor of our own).
  const HRESULT sec = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT,
                                           RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr);
  if (FAILED(sec) && sec != RPC_E_TOO_LATE) error_ = ComError("COM security setup failed", sec);
}

ProcessSetup::~ProcessSetup() {
  if (comJoined_) CoUninitialize();
}

}  // namespace platform
