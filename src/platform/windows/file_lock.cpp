#include "platform/file_lock.h"

#include <windows.h>

#include <charconv>
#include <string>

#include <fmt/format.h>

namespace platform {

namespace {

// The locked range lies past the pid text, so that another process can read who holds it.
constexpr DWORD kLockOffsetHigh = 1;

std::optional<std::int64_t> PidIn(HANDLE h) {
  char buf[32] = {};
  DWORD n = 0;
  OVERLAPPED at{};
  if (!::ReadFile(h, buf, sizeof buf - 1, &n, &at) || n == 0) return std::nullopt;
  std::int64_t pid = 0;
  auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || end == buf || pid <= 0) return std::nullopt;
  return pid;
}

std::string LastError() { return fmt::format("Windows error {}", ::GetLastError()); }

}  // namespace

utils::Result<std::unique_ptr<FileLock>> FileLock::Acquire(const std::filesystem::path& path,
                                                           Held* held) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return utils::Error(fmt::format("cannot open {}: {}", path.string(), LastError()));
  }
  OVERLAPPED range{};
  range.OffsetHigh = kLockOffsetHigh;
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_LOCK_VIOLATION && held != nullptr) held->pid = PidIn(h);
    ::CloseHandle(h);
    if (err == ERROR_LOCK_VIOLATION) {
      return utils::Error(fmt::format("{} is locked", path.string()));
    }
    return utils::Error(fmt::format("cannot lock {}: Windows error {}", path.string(), err));
  }
  const std::string pid = std::to_string(::GetCurrentProcessId()) + "\n";
  DWORD written = 0;
  OVERLAPPED start{};
  ::WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, &start);
  ::SetFilePointer(h, static_cast<LONG>(pid.size()), nullptr, FILE_BEGIN);
  ::SetEndOfFile(h);
  return std::unique_ptr<FileLock>(new FileLock(path, reinterpret_cast<std::intptr_t>(h)));
}

FileLock::FileLock(std::filesystem::path path, std::intptr_t handle)
    : path_(std::move(path)), handle_(handle) {}

FileLock::~FileLock() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

bool FileLock::StillThere() const {
  // An open file shared for deletion can be deleted; its name is then gone.
  std::error_code ec;
  return std::filesystem::exists(path_, ec);
}

}  // namespace platform
