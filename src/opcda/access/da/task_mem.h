// Ownership of what a server hands out with CoTaskMemAlloc. Windows only.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <objbase.h>

namespace opcda::access::da {

// Frees the block, whatever way the caller leaves.
template <class T>
class TaskMem {
 public:
  TaskMem() = default;
  ~TaskMem() { CoTaskMemFree(p_); }
  TaskMem(const TaskMem&) = delete;
  TaskMem& operator=(const TaskMem&) = delete;
  T** Receive() noexcept {
    CoTaskMemFree(p_);
    p_ = nullptr;
    return &p_;
  }
  T* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace opcda::access::da

#endif  // _WIN32
