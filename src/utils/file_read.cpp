#include "utils/file_read.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

namespace utils {

Result<std::string> ReadRegularFile(const std::string& path, std::uintmax_t limit) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) return Error("cannot be opened");
  if (!std::filesystem::is_regular_file(st)) return Error("not a regular file");
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return Error("cannot be read");
  if (size > limit) {
    return Error(fmt::format("{} bytes, more than the limit of {} bytes", size, limit));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot be opened");
  // No more than the limit, even when the file grows after its size was taken.
  std::string text;
  text.reserve(static_cast<std::size_t>(size));
  char chunk[64 * 1024];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (text.size() > limit) return Error(fmt::format("more than the limit of {} bytes", limit));
  }
  if (in.bad()) return Error("cannot be read");
  return text;
}

}  // namespace utils
