// Links of the program's scheme on a command line: the first start's own and a later start's,
// handed to the running one, reach the page as `deep-link-received`; "--upload" keeps every
// later argument a path.
#include <gtest/gtest.h>

#include "main/setup.hpp"
#include "modules/system/deep_link.hpp"
#include "support/fake_app.hpp"

namespace orvane {
namespace {

// Checks link detection at two levels: the filter over an argument list, then a later start's
// arguments given to a fake app that records what the page would receive. The second test makes
// two calls on one app, so its later counts include what the first call recorded.
TEST(DeepLinkArgs, LinksAreTheArgumentsOfTheProgramsScheme) {
    using List = std::vector<std::string>;
    // Each row pairs an argument list with the links expected from it. The scheme matches in upper
    // case too and needs its colon but no slashes: "orvane:upload" counts, "orvane" does not. It
    // must open the argument, so "/x/orvane:1.jpg" is left out.
    const std::pair<List, List> cases[] = {
        {{"orvane-uploader"}, {}},
        {{"orvane-uploader", "orvane://upload?files=/a.jpg"}, {"orvane://upload?files=/a.jpg"}},
        {{"orvane-uploader", "ORVANE://upload?files=/a.jpg"}, {"ORVANE://upload?files=/a.jpg"}},
        {{"orvane-uploader", "orvane:upload"}, {"orvane:upload"}},
        {{"orvane-uploader", "/x/orvane:1.jpg", "https://orvane.com",
          "orvane://upload?files=/b.jpg"},
         {"orvane://upload?files=/b.jpg"}},
        {{"orvane-uploader", "--upload", "orvane://upload?files=/a.jpg"}, {}},
        {{"orvane-uploader", "orvan://x", "orvane"}, {}},
    };
    for (const auto& [argv, links] : cases)
        EXPECT_EQ(system::deep_links_in_argv(argv), links) << argv.back();
}

TEST(DeepLinkArgs, ALaterStartsLinkReachesThePageOfTheRunningInstance) {
    auto app = std::make_shared<testing::FakeApp>();
    app::on_second_instance(
        app, {"/usr/bin/orvane-uploader", "orvane://upload?files=/a.jpg,/b.jpg&album=7"}, "/home");
    EXPECT_EQ(app->payloads("deep-link-received"),
              std::vector<std::string>{R"("orvane://upload?files=/a.jpg,/b.jpg&album=7")"});
    EXPECT_TRUE(app->payloads("cli-args-received").empty());

    app::on_second_instance(
        app, {"/usr/bin/orvane-uploader", "--upload", "orvane://upload?files=/c.jpg"}, "/home");
    // The one payload is still the first call's link.
    EXPECT_EQ(app->payloads("deep-link-received").size(), 1u)
        << "after --upload every argument is a path";
    EXPECT_EQ(app->payloads("cli-args-received"),
              std::vector<std::string>{R"(["orvane://upload?files=/c.jpg"])"});
}

}  // namespace
}  // namespace orvane
