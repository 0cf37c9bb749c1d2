/*
 * Opens files for appending or rewriting and writes whole buffers through C runtime descriptors,
 * in binary mode so that line ends stay as given.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/file.h"

namespace platform {

int OpenAppend(const std::filesystem::path& p) {
  return _wopen(p.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                _S_IREAD | _S_IWRITE);
}

int OpenTruncate(const std::filesystem::path& p) {
  return _wopen(p.c_str(), _O_WRONLY | _O_TRUNC | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                _S_IREAD | _S_IWRITE);
}

void CloseFile(int fd) { _close(fd); }

std::size_t WriteAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // _write takes an unsigned count but returns an int, so one call gets at most 1 GiB: 2.5 GiB
    // goes out in three calls.
    auto chunk = std::min<std::size_t>(data.size() - done, 1u << 30);
    int n = _write(fd, data.data() + done, static_cast<unsigned>(chunk));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace platform
