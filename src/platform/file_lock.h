// An exclusive lock on a file, held by this process until it is released or the process ends
// in any way (kill -9 included): the operating system drops it with the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "utils/error.h"

namespace platform {

class FileLock {
 public:
  struct Held {
    std::optional<std::int64_t> pid;  // of the holder, when its lock file says
  };

  // Takes the lock on path (created when missing) without waiting and writes this process's
  // id into the file. Held when another process (or another lock in this one) has it; an
  // error when the file cannot be opened.
  static utils::Result<std::unique_ptr<FileLock>> Acquire(const std::filesystem::path& path,
                                                          Held* held);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // False once the locked file is no longer at Path (deleted, or replaced by another file):
  // the lock then guards nothing.
  bool StillThere() const;

 private:
  FileLock(std::filesystem::path path, std::intptr_t handle);
  std::filesystem::path path_;
  std::intptr_t handle_;  // a descriptor (POSIX) or a HANDLE (Windows)
};

}  // namespace platform
