// Service address, status texts, kept headers, lossy bodies and path segments.
#include "endpoints.hpp"
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "http/json_body.hpp"
#include "http/texts.hpp"

namespace orvane::http {
namespace {

TEST(ApiBaseUrl, SourcesAndTrailingSlashes) {
    struct Case {
        const char* vite;  // nullptr: unset
        const char* api;
        std::string expected;
    };
    // VITE_API_URL comes before API_URL, and being set is what counts: an empty value still wins
    // and gives an empty address. Only an unset or undecodable value passes the choice on. Every
    // trailing slash goes, so "///" leaves nothing.
    const Case cases[] = {
        {"http://h/api///", nullptr, "http://h/api"},
        {nullptr, "http://x/", "http://x"},
        {"http://v", "http://a", "http://v"},
        {"///", nullptr, ""},
        {"", "http://a", ""},                   // set but empty is used unchanged
        {"\xff\xfe", "http://a/", "http://a"},  // not valid Unicode: as if unset
        {nullptr, nullptr, std::string(orvane::endpoints::kProductionApiUrl)},
    };
    for (const auto& c : cases) {
        // Both variables are set or unset for every case, so nothing carries over from the case
        // before.
        if (c.vite)
            ::setenv("VITE_API_URL", c.vite, 1);
        else
            ::unsetenv("VITE_API_URL");
        if (c.api)
            ::setenv("API_URL", c.api, 1);
        else
            ::unsetenv("API_URL");
        EXPECT_EQ(api_base_url(), c.expected)
            << (c.vite ? c.vite : "-") << " / " << (c.api ? c.api : "-");
    }
    ::unsetenv("VITE_API_URL");
    ::unsetenv("API_URL");
}

TEST(FailureTexts, StatusPartsAndForms) {
    EXPECT_EQ(http_failure_text(404, "nope"), "HTTP 404 Not Found: nope");
    EXPECT_EQ(http_failure_text(503, "down"), "HTTP 503 Service Unavailable: down");
    // A code without a known name reads differently in the two forms: "<unknown status code>"
    // here, "Unknown Status" in the long one.
    EXPECT_EQ(http_failure_text(599, "x"), "HTTP 599 <unknown status code>: x");
    EXPECT_EQ(http_failure_text(500, kUnknownErrorBody),
              "HTTP 500 Internal Server Error: Unknown error");
    // The pairs are printed in the order given. An optional value brings its own Some("...") or
    // None, while a plain one such as target_id stays unquoted.
    EXPECT_EQ(http_long_failure_text(
                  422, {{"target_id", "7"}, {"request_id", optional_text("r-1")}}, "bad"),
              "HTTP 422 Unprocessable Entity | target_id=7 request_id=Some(\"r-1\") | bad");
    EXPECT_EQ(http_long_failure_text(599, {{"k", "v"}}, "b"), "HTTP 599 Unknown Status | k=v | b");
    EXPECT_EQ(optional_text(std::nullopt), "None");
    // The debug form of a text: a kept request id may hold tabs.
    EXPECT_EQ(optional_text("r\t1 \"q\" \\"), R"(Some("r\t1 \"q\" \\"))");
    EXPECT_EQ(optional_text(std::string("a\nb\x01", 4)), R"(Some("a\nb\u{1}"))");
    EXPECT_EQ(optional_number(9), "Some(9)");
    EXPECT_EQ(optional_number(std::nullopt), "None");
}

TEST(KeptHeaders, OnlyVisibleAsciiAndTab) {
    struct Case {
        std::optional<std::string_view> raw;
        std::optional<std::string> kept;
    };
    // One byte outside the tab and the range from space to "~" discards the whole value, not just
    // that byte. A dropped value and an absent header look the same afterwards.
    const Case cases[] = {
        {"120", "120"},          {"a\tb c~", "a\tb c~"},        {"caf\xc3\xa9", std::nullopt},
        {"x\x7f", std::nullopt}, {"line\nbreak", std::nullopt}, {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kept_header_value(c.raw), c.kept);
}

TEST(LossyUtf8, InvalidSequencesBecomeReplacementCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string r = "\xEF\xBF\xBD";
    // One replacement stands for the longest start that could still have become a character. E2 82
    // is such a start, so it gives one. After E0 the byte 80 is not allowed, so each counts alone,
    // and the "z" that follows is kept. ED A0 fails the same way and gives three.
    const Case cases[] = {
        {"plain", "plain"},
        {"ol\xc3\xa1", "ol\xc3\xa1"},
        {"a\xffz", "a" + r + "z"},
        {"\xe2\x82", r},              // cut three-byte sequence: one replacement
        {"\xe0\x80z", r + r + "z"},   // overlong start: each byte replaced
        {"\xed\xa0\x80", r + r + r},  // surrogate
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
}

TEST(PathSegment, UnreservedKeptEverythingElseEncoded) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The input is taken as raw text, so an existing "%2F" has its percent sign encoded again;
    // encoding twice would change the id. Dots stay, but the slash after them does not, so "../x"
    // remains one segment. Encoding works on bytes: "é" gives two groups.
    const Case cases[] = {
        {"55", "55"},       {"a-b_c.d~e", "a-b_c.d~e"},
        {"../x", "..%2Fx"}, {"a b?c#d", "a%20b%3Fc%23d"},
        {"%2F", "%252F"},   {"\xc3\xa9", "%C3%A9"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.in), c.out);
    // Everything from the question mark on is cut, which keeps the signature out of the result.
    EXPECT_EQ(without_query("https://s3/b/k?X-Amz-Signature=abc"), "https://s3/b/k");
}

TEST(JsonBody, OneValueWithPositionOfTheFault) {
    // White space after the value is accepted; the first case with an "x" there shows that
    // anything else is not.
    EXPECT_EQ(parse_json_value("{\"a\":1}  \n")->at("a"), 1);
    struct Case {
        std::string body;
        std::string ends_with;
    };
    const Case cases[] = {
        {"", "at line 1 column 0"},
        {"{\"a\":1} x", "at line 1 column 9"},
        {"{\n\"a\":}", "at line 2 column 5"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json_value(c.body);
        ASSERT_FALSE(parsed) << c.body;
        EXPECT_TRUE(parsed.error().ends_with(c.ends_with)) << parsed.error();
    }
    // Numbers beyond the double range are a parse error too, never an escaping exception.
    const std::string huge_integer(200000, '9');
    // The column is that of the character that ends the number, if there is one: in the second
    // text the last digit is at 12 and the brace at 13. A number that ends the text is reported at
    // its own last digit, 11 or 200000.
    const std::pair<std::string, std::string> huge[] = {
        {"1e999999999", "number out of range at line 1 column 11"},
        {"{\"n\": -1e400}\n", "number out of range at line 1 column 13"},
        {huge_integer, "number out of range at line 1 column 200000"},
    };
    for (const auto& [body, want] : huge) {
        auto parsed = parse_json_value(body);
        // Only the first 20 characters are printed, as one of the bodies is 200000 digits long.
        ASSERT_FALSE(parsed) << body.substr(0, 20);
        EXPECT_EQ(parsed.error(), want);
    }
    // An empty success body: the reader's unexpected end, then the (empty) body.
    auto empty = parse_json_value("");
    const std::string text = json_parse_error_text(empty.error(), "");
    EXPECT_TRUE(text.starts_with("JSON parse error: ")) << text;
    EXPECT_TRUE(text.ends_with("at line 1 column 0. Resposta: ")) << text;
}

}  // namespace
}  // namespace orvane::http
