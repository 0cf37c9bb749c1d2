// What a process has caused to be written to the disk so far: write_bytes of Linux's
// /proc/<pid>/io. -1 where the system does not tell.
#pragma once

#include <fstream>
#include <string>

namespace bench {

inline long long DiskWriteBytes(const std::string& pid = "self") {
  std::ifstream io("/proc/" + pid + "/io");
  for (std::string line; std::getline(io, line);) {
    if (line.rfind("write_bytes:", 0) == 0) return std::stoll(line.substr(12));
  }
  return -1;
}

}  // namespace bench
