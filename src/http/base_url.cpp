#include <cstdlib>

#include "endpoints.hpp"
#include "http/client.hpp"
#include "http/texts.hpp"

namespace orvane::http {
namespace {

// The production address (endpoints.json); VITE_API_URL or API_URL take its place.
constexpr std::string_view kBuiltInApiUrl = endpoints::kProductionApiUrl;

std::optional<std::string> unicode_env(const char* name) {
    const char* raw = std::getenv(name);
    if (!raw) return std::nullopt;
    std::string value(raw);
    if (lossy_utf8(value) != value) return std::nullopt;  // not valid Unicode: as if absent
    return value;
}

}  // namespace

std::string api_base_url() {
    std::string url;
    if (auto v = unicode_env("VITE_API_URL"))
        url = std::move(*v);
    else if (auto a = unicode_env("API_URL"))
        url = std::move(*a);
    else
        url = std::string(kBuiltInApiUrl);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace orvane::http
