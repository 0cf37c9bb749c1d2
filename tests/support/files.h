// Temporary folders and whole-file reads and writes for tests.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// A fresh folder under the system's temporary folder, removed with everything in it (kept when
// OD_KEEP_TEST_DIRS is set, for looking at logs by hand). Open to every user: brokers started
// as root drop to a user of their own and must reach it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "od-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return dir_; }
  operator const std::filesystem::path&() const { return dir_; }  // NOLINT: stands for its path
  std::filesystem::path operator/(const std::filesystem::path& p) const { return dir_ / p; }
  // The path of name inside, as text for the interfaces that take one.
  std::string File(const std::string& name) const { return (dir_ / name).string(); }
  // Writes name inside as WriteFile does.
  void Write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path dir_;
};

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& p);
// Writes beside and renames, so a watcher never reads half a file.
void WriteFile(const std::filesystem::path& p, const std::string& text);

}  // namespace testing_support
