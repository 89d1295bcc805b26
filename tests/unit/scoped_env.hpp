#pragma once
// A test's own environment: TZ or TMPDIR set for the lifetime of an object and
// restored afterwards.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <stdlib.h>

namespace unit_support {

// Sets TZ for the lifetime of the object and restores it afterwards.
class ScopedTimeZone {
public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
  std::optional<std::string> old_;
};

// Sets or unsets $TMPDIR for one test.
class TmpDirSetting {
public:
  explicit TmpDirSetting(const char* value) {
    if (const char* v = std::getenv("TMPDIR")) old_ = v;
    if (value != nullptr) ::setenv("TMPDIR", value, 1);
    else ::unsetenv("TMPDIR");
  }
  ~TmpDirSetting() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

private:
  std::optional<std::string> old_;
};

} // namespace unit_support
