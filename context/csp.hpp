// The content security policy of the front end and the header sent with HTML files.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::context {

// The web service's hosts of the build (their addresses live in web/src/config/endpoints.json)
// and the object store's bucket hosts: global, then one per region.
extern const std::string_view kProductionApiHost;
extern const std::string_view kStagingApiHost;
extern const std::string_view kStorageBucketHost;
std::span<const std::string_view> storage_regional_hosts();

// "scheme://host[:port]" of an address, or empty when it has no scheme and host.
std::string origin_of(std::string_view url);

// The policy text; `build_api_url` is the address the front end was built with (may be empty:
// then only the built-in hosts; the shell adds the run's own address when it serves the page).
std::string content_security_policy(std::string_view build_api_url);

// The same origin on any port ("http://127.0.0.1:*"), or empty when `origin` is none.
std::string any_port_of(std::string_view origin);

// The header value: the policy with the script hashes appended to script-src ("'self'" added
// once), `extra_connect` appended to connect-src and `extra_img` to img-src, each source once.
std::string policy_header(std::string_view policy, std::span<const std::string> script_hashes,
                          std::span<const std::string> extra_connect = {}, std::span<const std::string> extra_img = {});

}  // namespace orvane::context
