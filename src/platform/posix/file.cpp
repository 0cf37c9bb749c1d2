/*
 * Opens files for appending or rewriting and writes whole buffers through POSIX descriptors, going
 * on after short writes until the data is out or a write fails.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file.h"

namespace platform {

int OpenAppend(const std::filesystem::path& p) {
  return ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

int OpenTruncate(const std::filesystem::path& p) {
  return ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
}

void CloseFile(int fd) { ::close(fd); }

std::size_t WriteAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A signal that lands before any byte is written is no failure, so the same range is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace platform
