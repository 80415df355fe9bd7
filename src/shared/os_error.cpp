#include "shared/os_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace orvane {

std::string os_error_text(int errno_value) {
    char buf[256];
    // GNU strerror_r returns the text (maybe not in buf).
    const char* text = ::strerror_r(errno_value, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, errno_value);
}

}  // namespace orvane
