// The content security policy of the front end and the header sent with HTML files.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::context {

// The web service's hosts of the build.
inline constexpr std::string_view kProductionApiHost = "https://api.orvane.com";
inline constexpr std::string_view kStagingApiHost = "https://api-staging.orvane.com";
inline constexpr std::string_view kStorageBucketHost = "https://*.s3.amazonaws.com";
// When the build names no web-service address: the reference service on any loopback port.
inline constexpr std::string_view kDefaultApiSource = "http://127.0.0.1:*";

// "scheme://host[:port]" of an address, or empty when it has no scheme and host.
std::string origin_of(std::string_view url);

// The policy text; `build_api_url` is the address the front end was built with (may be empty).
std::string content_security_policy(std::string_view build_api_url);

// The header value: the policy with the script hashes appended to script-src ("'self'" added
// once) and `extra_connect` appended to connect-src when not already there.
std::string policy_header(std::string_view policy, std::span<const std::string> script_hashes,
                          std::span<const std::string> extra_connect = {});

}  // namespace orvane::context
