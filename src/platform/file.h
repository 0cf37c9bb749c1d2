// Plain file descriptors for the rotating log file: appends that never interleave within a
// write, and handles that child processes do not inherit.
#pragma once

#include <filesystem>
#include <string_view>

namespace platform {

// Opens p for appending (created when missing); -1 on failure.
int OpenAppend(const std::filesystem::path& p);
// Opens p for writing from the start (created or emptied); -1 on failure.
int OpenTruncate(const std::filesystem::path& p);
void CloseFile(int fd);
// Bytes written; stops at the first error.
std::size_t WriteAll(int fd, std::string_view data);

}  // namespace platform
