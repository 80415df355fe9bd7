#include "telemetry/level_filter.hpp"

#include <gtest/gtest.h>

#include "telemetry_fixture.hpp"

namespace orvane::telemetry {
namespace {

using log::Level;

TEST(LevelFilter, DirectivesDecideByLevelAndLongestTarget) {
    struct Case {
        const char* filter;
        Level level;
        const char* target;
        bool passes;
    };
    const Case cases[] = {
        {"info", Level::Debug, "app::x", false},
        {"info", Level::Info, "app::x", true},
        {"info", Level::Error, "app::x", true},
        {"error", Level::Warn, "app::x", false},
        {"error", Level::Error, "app::x", true},
        {"WARN", Level::Warn, "app::x", true},
        {"off", Level::Error, "app::x", false},
        {"", Level::Error, "app::x", false},
        {"app::database=debug", Level::Debug, "app::database::write_retry", true},
        {"app::database=debug", Level::Error, "app::http", false},  // no bare level: nothing else
        {"info,app::database=debug", Level::Debug, "app::database", true},
        {"info,app::database=debug", Level::Debug, "app::databases", false},  // not a sub-path
        {"info,app::http=error", Level::Warn, "app::http::upload::register", false},
        {"info,app::http=error,app::http::upload=trace", Level::Trace,
         "app::http::upload::register", true},
        {"info,app::http", Level::Trace, "app::http::client", true},
        {"debug,app::noisy=off", Level::Error, "app::noisy", false},
        {" info , app::db = debug ", Level::Debug, "app::db", true},
        {"warn,,", Level::Warn, "x", true},
        {"info,app::x=debug,app::x=error", Level::Warn, "app::x", false},  // the later one wins
    };
    for (const auto& c : cases) {
        auto f = LevelFilter::parse(c.filter);
        ASSERT_TRUE(f.has_value()) << c.filter;
        EXPECT_EQ(f->enabled(c.level, c.target), c.passes)
            << "filter '" << c.filter << "' level " << log::level_name(c.level) << " target "
            << c.target;
    }
}

TEST(LevelFilter, RefusesDirectivesThatDoNotParse) {
    for (const char* bad : {"app::x=loud", "=info", "app x", "info,[bad]", "a=b=c"})
        EXPECT_FALSE(LevelFilter::parse(bad).has_value()) << bad;
}

TEST(LevelFilter, EnvironmentFallsBackToInfo) {
    struct Case {
        std::optional<std::string> value;
        bool debug, info, error;
    };
    const Case cases[] = {
        {std::nullopt, false, true, true}, {"app::x=loud", false, true, true},  // unparsable
        {"\xff\xfe", false, true, true},                                        // not UTF-8
        {"", false, false, false},                                              // empty: nothing
        {"debug", true, true, true},       {"error", false, false, true},
    };
    for (const auto& c : cases) {
        test::ScopedEnv env(kLogFilterVariable.data(), c.value);
        const auto f = LevelFilter::from_env();
        const std::string label = c.value ? "'" + *c.value + "'" : "unset";
        EXPECT_EQ(f.enabled(Level::Debug, "app::x"), c.debug) << label;
        EXPECT_EQ(f.enabled(Level::Info, "app::x"), c.info) << label;
        EXPECT_EQ(f.enabled(Level::Error, "app::x"), c.error) << label;
    }
}

TEST(LevelFilter, FloorIsTheLowestLevelAnyDirectivePasses) {
    EXPECT_EQ(LevelFilter().floor(), 2);
    EXPECT_EQ(LevelFilter::parse("error,app::db=debug")->floor(), 1);
    EXPECT_EQ(LevelFilter::parse("")->floor(), LevelFilter::kOff);
}

}  // namespace
}  // namespace orvane::telemetry
