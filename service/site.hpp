// Plain pages standing in for the public site and the photographer's dashboard: a program pointed
// at this service (the demo of `make run`) opens its links here, never on the production hosts.
// Rendering only; the web service looks up what the pages name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http_types.hpp"

namespace orvane::service {

// The text made safe as HTML content and as a quoted attribute value.
std::string html_escape(std::string_view text);

struct PlainPage {
    std::string title;               // the tab's title and the page's heading
    std::vector<std::string> lines;  // paragraphs of plain text
};

// A small UTF-8 HTML page in Portuguese, every text escaped. No script, never cached, and no
// referrer sent on from it: a dashboard address carries the user's token.
HttpResponse html_page(int status, const PlainPage& page);

}  // namespace orvane::service
