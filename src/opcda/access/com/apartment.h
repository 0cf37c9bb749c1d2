// COM apartment membership. The process joins the multithreaded apartment at start and stays
// in it, so every thread of the process may use the OPC DA Automation objects; elsewhere than
// on Windows this is a no-op.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <objbase.h>
#endif

#include <cstdio>
#include <string>

#include "utils/error.h"

namespace opcda::access::com {

// Keeps the thread that made it in the multithreaded apartment until destroyed. The entry
// point holds one on the main thread for the life of the process; the access's own threads
// hold one each.
class Apartment {
 public:
  Apartment() {
#ifdef _WIN32
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    joined_ = SUCCEEDED(hr);  // S_FALSE: already a member, still to be balanced
    if (FAILED(hr)) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "COM initialisation failed: 0x%08lX",
                    static_cast<unsigned long>(hr));
      error_ = buf;
    }
#endif
  }
  ~Apartment() {
#ifdef _WIN32
    if (joined_) CoUninitialize();
#endif
  }
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;

  // Empty when the thread is a member; RPC_E_CHANGED_MODE when it already is single-threaded.
  utils::Status status() const {
    if (error_.empty()) return {};
    return utils::Error(error_);
  }

 private:
  bool joined_ = false;
  std::string error_;
};

}  // namespace opcda::access::com
