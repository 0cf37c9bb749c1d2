// Test helpers: a scoped time zone and a scoped temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#ifdef _WIN32
#include <process.h>
// _putenv_s replaces an existing value in any case, so the overwrite flag is ignored.
inline int setenv(const char* k, const char* v, int) { return _putenv_s(k, v); }
// On Windows, setting an empty value removes the variable.
inline int unsetenv(const char* k) { return _putenv_s(k, ""); }
inline void tzset() { _tzset(); }
inline int getpid() { return _getpid(); }
#else
#include <unistd.h>
#endif

// Changes TZ for the whole process until destroyed. Nested guards must end in reverse order to
// restore the right value.
class TzGuard {
 public:
  explicit TzGuard(const char* tz) {
    // Copied, because setting the variable may invalidate the pointer.
    if (const char* old = std::getenv("TZ")) old_ = old;
    Set(tz);
  }
  ~TzGuard() {
    if (old_) {
      Set(old_->c_str());
    } else {
      unsetenv("TZ");
      tzset();
    }
  }
  TzGuard(const TzGuard&) = delete;
  TzGuard& operator=(const TzGuard&) = delete;

 private:
  static void Set(const char* tz) {
    setenv("TZ", tz, 1);
    // Makes the C library read the new TZ.
    tzset();
  }
  std::optional<std::string> old_;
};

// Process id and test name form the path, so two instances in one test would share a folder.
class TempDir {
 public:
  TempDir() {
    // This is null outside a running test.
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("od_logger_" + std::to_string(getpid()) + "_" + info->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
