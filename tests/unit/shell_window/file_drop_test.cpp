// What a native file drop reports to the page: the absolute local paths of a text/uri-list.
#include <gtest/gtest.h>

#include "platform/window/window.hpp"

namespace orvane::platform::window {
namespace {

TEST(FileDrop, UriListBecomesAbsolutePaths) {
    struct Case {
        std::string list;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"file:///home/u/a.jpg\r\nfile:///home/u/b%20c.mov\r\n", {"/home/u/a.jpg", "/home/u/b c.mov"}},
        {"# comment\nfile:///tmp/%C3%A7.jpg\n", {"/tmp/ç.jpg"}},
        // Only local files: remote addresses and malformed lines are left out.
        {"https://example.com/x.jpg\nfile://host.example/share/x.jpg\nnot a uri\nfile:///ok.jpg", {"/ok.jpg"}},
        {"", {}},
        {std::string("file:///a.jpg\r\n\0", 16), {"/a.jpg"}},
    };
    for (const auto& c : cases) EXPECT_EQ(paths_from_uri_list(c.list), c.paths) << c.list;
}

}  // namespace
}  // namespace orvane::platform::window
