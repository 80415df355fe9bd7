// The sources one directive of a content-security-policy header lists, in order.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace orvane::testing {

inline std::vector<std::string> sources_of(const std::string& header, const std::string& directive) {
    std::vector<std::string> out;
    auto pos = header.find(directive + " ");
    if (pos == std::string::npos) return out;
    auto end = header.find(';', pos);
    std::istringstream words(header.substr(pos + directive.size(), end - pos - directive.size()));
    for (std::string w; words >> w;) out.push_back(w);
    return out;
}

}  // namespace orvane::testing
