#include "high_address.h"

#include <windows.h>

#include <objbase.h>
#include <oleauto.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

namespace highaddress {

namespace {

constexpr std::uintptr_t kFourGb = std::uintptr_t{1} << 32;

bool High(const void* p) { return reinterpret_cast<std::uintptr_t>(p) >= kFourGb; }

// Takes blocks of each size from `alloc` until one comes from above 4 GB, keeping the low ones
// (they are never freed: the point is that nobody else gets them).
void UseUpLow(const std::function<void*(std::size_t)>& alloc, std::size_t& kept) {
  for (std::size_t size = std::size_t{1} << 20; size >= 16; size /= 4) {
    for (int i = 0; i < (1 << 20); ++i) {
      void* p = alloc(size);
      if (p == nullptr || High(p)) break;
      kept += size;
    }
  }
}

}  // namespace

unsigned long long ReserveLowRanges() {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  const std::uintptr_t grain = si.dwAllocationGranularity;
  std::uintptr_t at = reinterpret_cast<std::uintptr_t>(si.lpMinimumApplicationAddress);
  std::uintptr_t reserved = 0;
  while (at < kFourGb) {
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery(reinterpret_cast<void*>(at), &mbi, sizeof mbi) == 0) break;
    const auto base = reinterpret_cast<std::uintptr_t>(mbi.BaseAddress);
    const std::uintptr_t end = base + mbi.RegionSize;
    if (mbi.State == MEM_FREE) {
      const std::uintptr_t from = (base + grain - 1) / grain * grain;
      const std::uintptr_t to = end < kFourGb ? end : kFourGb;
      if (to > from &&
          VirtualAlloc(reinterpret_cast<void*>(from), to - from, MEM_RESERVE, PAGE_NOACCESS)) {
        reserved += to - from;
      }
    }
    at = end;
  }
  return reserved;
}

bool ReserveLowAddressSpace(std::string& report) {
  const unsigned long long reserved = ReserveLowRanges();
  std::size_t kept = 0;
  UseUpLow([](std::size_t n) { return std::malloc(n); }, kept);
  UseUpLow([heap = GetProcessHeap()](std::size_t n) { return HeapAlloc(heap, 0, n); }, kept);
  UseUpLow([](std::size_t n) { return CoTaskMemAlloc(n); }, kept);
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "high address: %llu MB more below 4 GB reserved, %llu KB of low heap used up",
                reserved >> 20, static_cast<unsigned long long>(kept >> 10));
  std::string checked;
  const bool ok = AllocationsAreHigh(checked);
  report = std::string(buf) + "; " + checked;
  return ok;
}

bool AllocationsAreHigh(std::string& report) {
  auto at = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };
  auto hex = [](std::uintptr_t p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(p));
    return std::string(buf);
  };
  const auto obj = std::make_unique<int>(1);
  const std::uintptr_t objAt = at(obj.get());
  // The main thread's stack was placed before main ran; threads started from now on are not.
  const void* stack = nullptr;
  std::thread([&] {
    int local = 0;
    stack = &local;
  }).join();
  const std::uintptr_t stackAt = at(stack);
  void* m = std::malloc(64);
  const std::uintptr_t mAt = at(m);
  std::free(m);
  void* t = CoTaskMemAlloc(64);
  const std::uintptr_t tAt = at(t);
  CoTaskMemFree(t);
  BSTR b = SysAllocString(L"high");
  const std::uintptr_t bAt = at(b);
  SysFreeString(b);
  report = "new " + hex(objAt) + ", thread stack " + hex(stackAt) + ", malloc " + hex(mAt) +
           ", CoTaskMemAlloc " + hex(tAt) + ", SysAllocString " + hex(bAt);
  if (objAt < kFourGb || stackAt < kFourGb) {
    report = "below 4 GB: " + report;
    return false;
  }
  return true;
}

}  // namespace highaddress
