// A time zone for the code of one scope (TZ, then tzset), the earlier one back at its end. The
// users are in America/Sao_Paulo; a time meant as UTC but written as local time is right only on
// a machine in UTC, so a test that guards against it sets its zone itself.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace orvane::testing {

class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* was = std::getenv("TZ")) was_ = was;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (was_)
            ::setenv("TZ", was_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    std::optional<std::string> was_;
};

// The zones the tests use: three hours behind UTC, and nine ahead.
inline constexpr const char* kUsersZone = "America/Sao_Paulo";
inline constexpr const char* kEastZone = "Asia/Tokyo";

}  // namespace orvane::testing
