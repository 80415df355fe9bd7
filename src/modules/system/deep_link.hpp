// Links of the program's own scheme given on the command line (the desktop entry opens
// orvane:// addresses as `orvane-uploader URL`), on the first start or a later one.
#pragma once

#include <string>
#include <vector>

#include "shared/window.hpp"

namespace orvane::system {

inline constexpr std::string_view kDeepLinkEvent = "deep-link-received";

// The arguments after the program's path whose scheme is "orvane" (in any case), in order;
// none when the first argument is "--upload" (every later argument is then a path).
std::vector<std::string> deep_links_in_argv(const std::vector<std::string>& argv);

// Each link goes to the page as `deep-link-received` (payload: the link's text), held until the
// page listens; the page hands it to `handle_deep_link`.
void deliver_deep_links(AppHandle& app, const std::vector<std::string>& links);

}  // namespace orvane::system
