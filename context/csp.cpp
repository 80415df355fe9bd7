/*
 * Builds the content security policy text and extends it for use as a header.
 * content_security_policy joins fixed rules with the known hosts and the origin of the build's API
 * address. policy_header splits such a text into directives, adds script hashes and further
 * sources, and joins it again in the same order. No state is kept between calls; the host lists
 * are constants.
 */
#include "context/csp.hpp"

#include <algorithm>

#include "endpoints.hpp"

namespace orvane::context {

const std::string_view kProductionApiHost = endpoints::kProductionApiOrigin;
const std::string_view kStagingApiHost = endpoints::kStagingApiOrigin;
const std::string_view kStorageBucketHost = endpoints::kStorageGlobalBucketHost;

namespace {
// Takes its size from the endpoint list, so a host added there comes along. The array has static
// storage, which keeps the span returned below valid.
constexpr auto kRegionalHosts = [] {
    std::array<std::string_view, endpoints::kStorageRegionalBucketHosts.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = endpoints::kStorageRegionalBucketHosts[i];
    return out;
}();
}  // namespace

std::span<const std::string_view> storage_regional_hosts() { return kRegionalHosts; }

namespace {

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
        if (j > i) out.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// Splits at semicolons and takes the first word of each part as the name. Empty parts give no
// directive, so "a x; b;" gives a with source x, and b with none.
std::vector<Directive> parse(std::string_view policy) {
    std::vector<Directive> out;
    std::size_t start = 0;
    while (start <= policy.size()) {
        auto end = policy.find(';', start);
        auto part = policy.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        auto w = words(part);
        if (!w.empty()) out.push_back({w.front(), {w.begin() + 1, w.end()}});
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

void add_once(std::vector<std::string>& sources, const std::string& s) {
    if (std::find(sources.begin(), sources.end(), s) == sources.end()) sources.push_back(s);
}

}  // namespace

std::string origin_of(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
    auto host_start = scheme_end + 3;
    auto host_end = url.find_first_of("/?#", host_start);
    auto origin = url.substr(0, host_end);
    if (origin.size() == host_start) return {};
    // A source expression takes no user information and no white space or separators.
    if (origin.find_first_of("@ ;,'\"\t\r\n") != std::string_view::npos) return {};
    return std::string(origin);
}

std::string content_security_policy(std::string_view build_api_url) {
    std::string api = origin_of(build_api_url);
    std::string connect = "connect-src 'self' ";
    connect += kProductionApiHost;
    connect += ' ';
    connect += kStagingApiHost;
    connect += ' ';
    connect += kStorageBucketHost;
    for (std::string_view regional : storage_regional_hosts()) {
        connect += ' ';
        connect += regional;
    }
    // The build's origin is added only if origin_of accepted it and its exact text differs from
    // the production and staging hosts.
    if (!api.empty() && api != kProductionApiHost && api != kStagingApiHost) {
        connect += ' ';
        connect += api;
    }
    return "default-src 'self'; " + connect +
           "; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; "
           "font-src 'self' data:;";
}

std::string any_port_of(std::string_view origin) {
    auto host_start = origin.find("://");
    if (origin.empty() || host_start == std::string_view::npos) return {};
    host_start += 3;
    auto bracket = origin.find(']', host_start);  // an IPv6 literal holds colons of its own
    auto colon = origin.find(':', bracket == std::string_view::npos ? host_start : bracket);
    return std::string(origin.substr(0, colon)) + ":*";
}

std::string policy_header(std::string_view policy, std::span<const std::string> script_hashes,
                          std::span<const std::string> extra_connect, std::span<const std::string> extra_img) {
    auto directives = parse(policy);
    // Returns the first directive of that name or appends an empty one. Appending may move the
    // vector's elements, so a reference from here holds only until the next call; script is last
    // used before extend runs.
    auto find = [&](std::string_view name) -> Directive& {
        for (auto& d : directives)
            if (d.name == name) return d;
        directives.push_back({std::string(name), {}});
        return directives.back();
    };
    auto& script = find("script-src");
    add_once(script.sources, "'self'");
    // Hashes are appended without a duplicate check, unlike the other sources.
    for (const auto& h : script_hashes) script.sources.push_back(h);
    auto extend = [&](std::string_view name, std::span<const std::string> extra) {
        if (extra.empty()) return;
        auto& d = find(name);
        for (const auto& c : extra)
            if (!c.empty()) add_once(d.sources, c);
    };
    extend("connect-src", extra_connect);
    extend("img-src", extra_img);
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += ' ';
        out += d.name;
        for (const auto& s : d.sources) {
            out += ' ';
            out += s;
        }
        out += ';';
    }
    return out;
}

}  // namespace orvane::context
