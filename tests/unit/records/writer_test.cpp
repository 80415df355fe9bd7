/*
 * Drives the JSON text writer with awkward strings, extreme numbers and nested containers, and
 * compares the exact text produced. The output is also handed to nlohmann's parser, to show that
 * it is readable as well as equal.
 */
#include "shared/records/writer.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvane::records {
namespace {

TEST(JsonWriterText, StringsAreEscapedAndInvalidUtf8Replaced) {
    struct Case {
        std::string in;
        const char* out;
    };
    // Each bad byte becomes its own U+FFFD: the encoded surrogate `ED A0 80` gives three. The NUL
    // case passes a length because the string would otherwise end at the NUL, and `"a\xFF" "b"` is
    // split because `b` would be taken into the hex escape.
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"ção 😀 /", "\"ção 😀 /\""},
        {"a\xFF"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"\xC3", "\"\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_string_lossy(out, c.in);
        EXPECT_EQ(out, c.out);
        EXPECT_TRUE(nlohmann::json::accept(out)) << out;
    }
}

TEST(JsonWriterText, NumbersAndNesting) {
    std::string out;
    JsonWriter w(out);
    w.begin_array();
    // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal.
    w.value(std::int64_t{-9223372036854775807 - 1});
    w.value(std::uint64_t{18446744073709551615ULL});
    w.value(2.0);
    w.value(0.1);
    w.value(-1e-7);
    // JSON has no infinity, so it is written as null, like an empty optional.
    w.value(std::numeric_limits<double>::infinity());
    w.value(std::optional<std::string>{});
    w.begin_object();
    w.member("k", true);
    w.key("empty");
    w.begin_array();
    w.end_array();
    w.end_object();
    w.end_array();
    EXPECT_EQ(
        out,
        R"([-9223372036854775808,18446744073709551615,2.0,0.1,-1e-07,null,null,{"k":true,"empty":[]}])");
    auto back = nlohmann::json::parse(out);
    EXPECT_EQ(back[3].get<double>(), 0.1);
}

}  // namespace
}  // namespace orvane::records
