// Test helpers: a scoped time zone, and the test kit's temporary folder.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/files.h"

#ifdef _WIN32
#include <process.h>
inline int setenv(const char* k, const char* v, int) { return _putenv_s(k, v); }
inline int unsetenv(const char* k) { return _putenv_s(k, ""); }
inline void tzset() { _tzset(); }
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

using testing_support::TempDir;
