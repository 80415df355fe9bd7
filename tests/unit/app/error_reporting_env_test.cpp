// The error-reporting settings as the environment gives them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "main/wiring.hpp"

namespace orvane::app {
namespace {

// Pins how environment text becomes settings: one test feeds strings straight to the rate parser,
// the other sets real variables and reads them back through init_error_reporting and env_text. In
// both, unusable text gives the default or nothing, not an error.
TEST(ErrorReportingSettings, TracesRateParsesTheWholeTextOrFallsBack) {
    struct Case {
        const char* text;
        float rate;
    };
    const Case cases[] = {
        {"0.5", 0.5f}, {"7", 7.0f},     {"-2", -2.0f},   {"+0.25", 0.25f}, {".5", 0.5f},  {"5.", 5.0f},
        {"1e-2", 0.01f}, {"2E1", 20.0f}, {"", 0.01f},     {"abc", 0.01f},   {" 0.5", 0.01f}, {"0.5 ", 0.01f},
        {"0x10", 0.01f}, {"1,5", 0.01f}, {"0.5f", 0.01f}, {"1e", 0.01f},    {".", 0.01f},  {"+-1", 0.01f},
        {"nan(1)", 0.01f}, {"--1", 0.01f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(traces_sample_rate(std::string(c.text)), c.rate) << c.text;
    EXPECT_FLOAT_EQ(traces_sample_rate(std::nullopt), 0.01f);
    // Infinity and NaN stay out of the table because NaN equals nothing, itself included. 1e50
    // exceeds the float range and becomes infinity, not the 0.01 fallback.
    EXPECT_TRUE(std::isinf(traces_sample_rate(std::string("inf"))));
    EXPECT_TRUE(std::isinf(traces_sample_rate(std::string("1e50"))));
    EXPECT_TRUE(std::isnan(traces_sample_rate(std::string("NaN"))));
}

TEST(ErrorReportingSettings, AValueThatIsNoTextCountsAsAbsent) {
    ::setenv("SENTRY_ENV", "prod\xff", 1);
    ::setenv("SENTRY_RELEASE", "", 1);
    ::setenv("SENTRY_TRACES", "0.5\xc3", 1);
    ::setenv("SENTRY_DEBUG", "true", 1);
    ::setenv("SENTRY_DSN", "\xed\xa0\x80", 1);  // an encoded surrogate
    // The byte ff never occurs in UTF-8 and c3 needs a byte after it, so both values are dropped
    // whole: the rate is 0.01, not 0.5.
    auto r = init_error_reporting();
    EXPECT_EQ(r.environment, "production");
    EXPECT_EQ(r.release, "");  // present and empty: used as it is
    EXPECT_FLOAT_EQ(r.traces_sample_rate, 0.01f);
    EXPECT_TRUE(r.debug);
    EXPECT_EQ(r.dsn, ORVANE_SENTRY_DSN_FOR_TESTS);
    EXPECT_EQ(env_text("SENTRY_ENV"), std::nullopt);
    ::setenv("SENTRY_ENV", "homologação", 1);
    EXPECT_EQ(env_text("SENTRY_ENV"), std::optional<std::string>("homologação"));
    // The environment is process-wide, so values left set would reach later tests.
    for (const char* name : {"SENTRY_ENV", "SENTRY_RELEASE", "SENTRY_TRACES", "SENTRY_DEBUG", "SENTRY_DSN"})
        ::unsetenv(name);
}

}  // namespace
}  // namespace orvane::app
