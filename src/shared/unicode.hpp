// Unicode helpers on UTF-8 text (ICU underneath).
#pragma once

#include <string_view>

namespace orvane {

// Drops leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace orvane
