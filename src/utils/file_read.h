// Reading a whole file that a user names, without trusting what the name points at: a FIFO
// blocks the opener until a writer comes, and a device such as /dev/zero never ends.
#pragma once

#include <cstdint>
#include <string>

#include "utils/error.h"

namespace utils {

// The content of `path` when it is a regular file (symbolic links followed) of at most `limit`
// bytes; anything else is refused before it is opened. The error is the reason alone, for the
// caller to put after the file's name: "cannot be opened", "not a regular file", "cannot be
// read", "<n> bytes, more than the limit of <limit> bytes" (a file that grows past the limit
// while it is read: "more than the limit of <limit> bytes").
Result<std::string> ReadRegularFile(const std::string& path, std::uintmax_t limit);

}  // namespace utils
