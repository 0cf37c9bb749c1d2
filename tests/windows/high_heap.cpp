// The test programs' operator new and delete, from a heap of their own. With --high-address on
// the command line the low 4 GB are reserved before that heap is made, so every C++ object of
// the tests, the stand-ins and the backends lies above 4 GB from the first allocation on.
#include <windows.h>

#include <cstddef>
#include <cstdlib>
#include <cwchar>
#include <new>

#include "high_address.h"

namespace {

HANDLE Heap() {
  static const HANDLE heap = [] {
    const wchar_t* line = GetCommandLineW();
    if (line != nullptr && std::wcsstr(line, L"--high-address") != nullptr) {
      highaddress::ReserveLowRanges();
    }
    return HeapCreate(0, 0, 0);
  }();
  return heap;
}

void* Allocate(std::size_t n) {
  void* p = HeapAlloc(Heap(), 0, n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void Free(void* p) noexcept {
  if (p != nullptr) HeapFree(Heap(), 0, p);
}

// Over-aligned blocks keep the start of the raw block just before the aligned one.
void* AllocateAligned(std::size_t n, std::align_val_t al) {
  const auto a = static_cast<std::size_t>(al);
  void* raw = Allocate(n + a + sizeof(void*));
  auto at = (reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*) + a - 1) & ~(a - 1);
  reinterpret_cast<void**>(at)[-1] = raw;
  return reinterpret_cast<void*>(at);
}

void FreeAligned(void* p) noexcept {
  if (p != nullptr) Free(static_cast<void**>(p)[-1]);
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t al) { return AllocateAligned(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return AllocateAligned(n, al); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete(void* p, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { FreeAligned(p); }
