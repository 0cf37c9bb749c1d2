#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace platform {

namespace {

std::optional<std::int64_t> PidIn(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  std::int64_t pid = 0;
  auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || end == buf || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

utils::Result<std::unique_ptr<FileLock>> FileLock::Acquire(const std::filesystem::path& path,
                                                           Held* held) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return utils::Error(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  }
  // flock, not fcntl: a lock of the open file, so a second lock in this process conflicts too,
  // and closing another descriptor of the file does not drop it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK && held != nullptr) held->pid = PidIn(fd);
    ::close(fd);
    if (err == EWOULDBLOCK) return utils::Error(fmt::format("{} is locked", path.string()));
    return utils::Error(fmt::format("cannot lock {}: {}", path.string(), std::strerror(err)));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock holds all the same; only the holder's pid is not known to others.
  }
  return std::unique_ptr<FileLock>(new FileLock(path, fd));
}

FileLock::FileLock(std::filesystem::path path, std::intptr_t handle)
    : path_(std::move(path)), handle_(handle) {}

FileLock::~FileLock() { ::close(static_cast<int>(handle_)); }

bool FileLock::StillThere() const {
  struct stat open {
  }, named{};
  if (::fstat(static_cast<int>(handle_), &open) != 0) return false;
  if (::stat(path_.c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace platform
