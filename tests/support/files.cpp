#include "support/files.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
  // mkdtemp fills in the X's in place, so tmpl holds the real name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + tmpl);
  dir_ = tmpl;
  // mkdtemp makes the folder for its owner alone.
  fs::permissions(dir_, fs::perms::all);
}

TempDir::~TempDir() {
  if (std::getenv("OD_KEEP_TEST_DIRS") != nullptr) return;  // for looking at logs by hand
  // With an error code a failed removal cannot throw out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void TempDir::Write(const std::string& name, const std::string& text) const {
  WriteFile(dir_ / name, text);
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& text) {
  const fs::path tmp = p.string() + ".new";
  {
    // The inner scope closes the file before the rename publishes it.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(tmp, p);
}

}  // namespace testing_support
