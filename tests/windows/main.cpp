// Joins the multithreaded apartment, registers the stand-in servers (the automation one, the
// custom-interface one in this process and the proxy/stub its local servers are reached
// through) and runs the tests. --high-address first reserves the low 4 GB of address space.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "da_stand_in.h"
#include "high_address.h"
#include "opcda/access/com/apartment.h"
#include "stand_in.h"
#include "test_flags.h"

namespace {

bool highAddress = false;

std::wstring BesideSelf(const std::wstring& name) {
  std::vector<wchar_t> buf(MAX_PATH);
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  std::wstring path(buf.data(), n);
  return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

}  // namespace

namespace testflags {
bool HighAddress() { return highAddress; }
void SetHighAddress(bool on) { highAddress = on; }
}  // namespace testflags

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--high-address") == 0) testflags::SetHighAddress(true);
  }
  if (testflags::HighAddress()) {
    std::string report;
    const bool ok = highaddress::ReserveLowAddressSpace(report);
    std::fprintf(stderr, "%s\n", report.c_str());
    if (!ok) return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  opcda::access::com::Apartment apartment;
  if (auto err = apartment.status()) {
    std::fprintf(stderr, "%s\n", err->Text().c_str());
    return 1;
  }
  std::string why;
  if (!standin::Register(why)) {
    std::fprintf(stderr, "cannot register the stand-in server: %s\n", why.c_str());
    standin::Unregister();
    return 1;
  }
  const std::wstring proxyStub = BesideSelf(L"opcda_da_ps.dll");
  if (!dastandin::RegisterInProcess(why) || !dastandin::RegisterProxyStub(proxyStub, true, why)) {
    std::fprintf(stderr, "cannot register the custom-interface stand-in: %s\n", why.c_str());
    dastandin::UnregisterInProcess();
    standin::Unregister();
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  if (testflags::HighAddress() && !highaddress::AllocationsAreHigh(why)) {
    std::fprintf(stderr, "the high-address run ended with %s\n", why.c_str());
    rc = 1;
  }
  dastandin::RegisterProxyStub(proxyStub, false, why);
  dastandin::UnregisterInProcess();
  standin::Unregister();
  return rc;
}
