// The strict reader on its own: text parsing failures, positions, value kinds and the record forms.
#include "shared/records/reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvane::records {
namespace {

// A small record with one field for each way of binding: a required number, a string with two
// accepted keys, an optional number and a string with a default.
struct Folder {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::int64_t> parent;
    std::string path = "root";
};

// Ties keys to members for the reader. The order of these calls is also the order of slots in
// array form, so [1, "a", null] fills id, name and parent, and moving a line would change what
// such arrays mean.
void describe(Fields& f, Folder& r) {
    f.name("Folder");
    f.field("id", r.id);
    // Either key fills the name. Errors use the first spelling, so giving both reports a duplicate
    // name even when nome is the one that came second.
    f.field({"name", "nome"}, r.name);
    // Because the member is an optional, the key may be absent or null in an object. In array form
    // the slot must still be there: [1, "a"] is refused with length 2.
    f.field("parent_id", r.parent);
    // When the key or the slot is absent the member keeps its initial value, root.
    f.defaulted("path", r.path);
}

// Nests the first record directly and in a list, to show how failures and positions come up from
// inner levels.
struct Outer {
    Folder folder;
    std::vector<Folder> list;
};

void describe(Fields& f, Outer& r) {
    f.name("Outer");
    // The folder is required, while the list may be left out and then stays empty.
    f.field("folder", r.folder);
    f.defaulted("list", r.list);
}

// Gives ok or the full error with its position, so the table below can compare exact text.
std::string text_error(std::string_view text) {
    auto r = read_text<Folder>(text);
    return r ? "ok" : r.error();
}

TEST(RecordReaderText, FailuresCarryTheirPosition) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"id":1,"name":"a","parent_id":null})", "ok"},
        {R"({"id":1,"name":"a","parent_id":null} )", "ok"},
        {"{\"id\":1,\n\"name\":5}",
         "invalid type: integer `5`, expected a string at line 2 column 8"},
        {R"({"id":1.0,"name":"a","parent_id":null})",
         "invalid type: floating point `1.0`, expected i64 at line 1 column 9"},
        {R"({"id":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
        {R"({"id":"7"})", R"(invalid type: string "7", expected i64 at line 1 column 9)"},
        {R"({"id":1,"name":"a"})", "ok"},
        {R"({"name":"a"})", "missing field `id` at line 1 column 12"},
        {R"({"id":1,"name":"a","nome":"b","parent_id":null})",
         "duplicate field `name` at line 1 column 25"},
        {R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
        {R"({"id":1,"name":"a","parent_id":null} {"id":2})",
         "trailing characters at line 1 column 38"},
        {R"({"id":1,"name":"a","parent_id":null} x)", "trailing characters at line 1 column 38"},
        {R"("folder")",
         R"(invalid type: string "folder", expected struct Folder at line 1 column 8)"},
        {"null", "invalid type: null, expected struct Folder at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"id":)", "EOF while parsing a value at line 1 column 6"},
        {R"({"id":1)", "EOF while parsing an object at line 1 column 7"},
        {R"({"id":})", "expected value at line 1 column 7"},
        {R"({"id" 1})", "expected `:` at line 1 column 7"},
        {R"({"id":1 "name":"a"})", "expected `,` or `}` at line 1 column 9"},
        {R"({"id":1,})", "trailing comma at line 1 column 9"},
        {R"({id:1})", "key must be a string at line 1 column 2"},
        {R"({"id":01})", "invalid number at line 1 column 8"},
        {R"({"id":-})", "invalid number at line 1 column 8"},
        {R"({"id":tru})", "expected ident at line 1 column 10"},
        {R"({"id":1,"name":"a\q"})", "invalid escape at line 1 column 19"},
        {"{\"id\":1,\"name\":\"a\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
        {"{\"id\":1,\"name\":\"a\xff\"}", "invalid unicode code point at line 1 column 18"},
        {R"({"id":1,"name":"a)", "EOF while parsing a string at line 1 column 17"},
        {R"({"id":1e999})", "number out of range at line 1 column 11"},
        {R"([1,"a",null,"p",5])",
         "invalid length 5, expected fewer elements in array at line 1 column 18"},
        {R"([1,"a"])",
         "invalid length 2, expected struct Folder with 4 elements at line 1 column 7"},
        {R"([1,"a",null])", "ok"},
        {R"([1,2,])", "trailing comma at line 1 column 6"},
        {R"([1 2])", "expected `,` or `]` at line 1 column 4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_error(c.text), c.error) << c.text;
    }
}

TEST(RecordReaderText, DecodesEscapesAndKeepsUtf8) {
    auto r =
        read_text<Folder>(R"({"id":1,"name":"a\"b\\c\/\n\u00e9\ud83d\ude00 ção","parent_id":-4})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->name, "a\"b\\c/\n\xC3\xA9\xF0\x9F\x98\x80 ção");
    EXPECT_EQ(r->parent, -4);
    // The text has no path key, so the default from the record must remain.
    EXPECT_EQ(r->path, "root");
}

TEST(RecordReaderText, NestingBeyondTheLimitIsRefused) {
    // With 200 opening brackets the reader stops at the 129th, before it ever reaches a closing
    // one. The 100 levels below stay within the limit and must still parse.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    auto r = read_text<nlohmann::ordered_json>(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 129");
    std::string ok(100, '[');
    ok += std::string(100, ']');
    EXPECT_TRUE(read_text<nlohmann::ordered_json>(ok));
}

TEST(RecordReaderValue, DeeplyNestedParsedValuesAreRefusedNotRecursed) {
    nlohmann::json deep = nlohmann::json::array();
    // Wraps the value in one more array on each round. Moving it in avoids copying the whole tree
    // every time, which would make the loop quadratic.
    for (int i = 0; i < 100000; ++i) deep = nlohmann::json::array({std::move(deep)});
    // The limit has to apply to parsed values as well, since recursion this deep could exhaust the
    // stack. The value is not added to the failure message because dump itself recurses through
    // each level.
    auto r = read<Folder>(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "recursion limit exceeded");
}

TEST(RecordReaderValue, ParsedValuesReadWithoutPositions) {
    struct Case {
        nlohmann::json value;
        const char* error;
    };
    const Case cases[] = {
        {{{"id", 1}, {"name", "a"}, {"parent_id", nullptr}}, "ok"},
        {{{"id", 1}, {"name", 5}}, "invalid type: integer `5`, expected a string"},
        {{{"id", 1}, {"nome", "b"}, {"name", "a"}, {"parent_id", 1}}, "duplicate field `name`"},
        {{{"id", -1.5}}, "invalid type: floating point `-1.5`, expected i64"},
        {{{"id", true}}, "invalid type: boolean `true`, expected i64"},
        {{{"id", nlohmann::json::array()}}, "invalid type: sequence, expected i64"},
        {{{"id", nlohmann::json::object()}}, "invalid type: map, expected i64"},
        {{{"id", 1}, {"name", "a"}, {"parent_id", "x\ny\"z\x01"}},
         "invalid type: string \"x\\ny\\\"z\\u{1}\", expected i64"},
        {{{"name", 5}, {"id", "x"}}, R"(invalid type: string "x", expected i64)"},
        {nlohmann::json::array({1, "a"}),
         "invalid length 2, expected struct Folder with 4 elements"},
        {nullptr, "invalid type: null, expected struct Folder"},
    };
    for (const auto& c : cases) {
        auto r = read<Folder>(c.value);
        EXPECT_EQ(r ? std::string("ok") : r.error(), c.error) << c.value.dump();
    }
}

TEST(RecordReaderValue, OrderedValuesAreVisitedInTheirOwnOrder) {
    // The counterpart to the sorted case above: ordered_json keeps insertion order, so the same
    // two bad values now fail on name first.
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["name"] = 5;
    v["id"] = "x";
    auto r = read<Folder>(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid type: integer `5`, expected a string");
}

TEST(RecordReaderValue, NestedRecordsAndListsFailAsAWhole) {
    struct Case {
        const char* text;
        const char* error;
    };
    // One bad inner record fails the whole outer read. The position comes from the inner level: in
    // the fourth case column 18 is the brace that closes the folder. A list with a default may be
    // absent but not null. The last case shows defaults at both levels, since neither the list nor
    // the path of the folder is given.
    const Case cases[] = {
        {R"({"folder":{"id":1,"name":"a","parent_id":null}})", "ok"},
        {R"({"folder":{"id":1,"name":"a","parent_id":null},"list":null})",
         "invalid type: null, expected a sequence at line 1 column 58"},
        {R"({"folder":{"id":1,"name":"a","parent_id":null},"list":[{"id":2}]})",
         "missing field `name` at line 1 column 63"},
        {R"({"folder":{"id":1}})", "missing field `name` at line 1 column 18"},
        {R"({"folder":null})", "invalid type: null, expected struct Folder at line 1 column 14"},
        {R"([])", "invalid length 0, expected struct Outer with 2 elements at line 1 column 2"},
        {R"([[1,"a",null]])", "ok"},
    };
    for (const auto& c : cases) {
        auto r = read_text<Outer>(c.text);
        EXPECT_EQ(r ? std::string("ok") : r.error(), c.error) << c.text;
    }
}

TEST(RecordReaderValue, IntegerKindsKeepTheirRanges) {
    // The same text is read as three integer types, with one expected outcome per type.
    struct Case {
        const char* text;
        const char* i32;
        const char* u64;
        const char* u32;
    };
    // The values sit at the edges: 2147483648 is 2^31, just too large for i32 but fine for u32,
    // and 18446744073709551615 is 2^64 - 1, which fits u64 alone. A number out of range is an
    // invalid value, while 2.0 and 1e3 are an invalid type even though they are whole.
    const Case cases[] = {
        {"7", "ok", "ok", "ok"},
        {"-1", "ok", "invalid value: integer `-1`, expected u64",
         "invalid value: integer `-1`, expected u32"},
        {"2147483648", "invalid value: integer `2147483648`, expected i32", "ok", "ok"},
        {"-2147483649", "invalid value: integer `-2147483649`, expected i32",
         "invalid value: integer `-2147483649`, expected u64",
         "invalid value: integer `-2147483649`, expected u32"},
        {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected i32",
         "ok", "invalid value: integer `18446744073709551615`, expected u32"},
        {"2.0", "invalid type: floating point `2.0`, expected i32",
         "invalid type: floating point `2.0`, expected u64",
         "invalid type: floating point `2.0`, expected u32"},
        {"1e3", "invalid type: floating point `1000.0`, expected i32",
         "invalid type: floating point `1000.0`, expected u64",
         "invalid type: floating point `1000.0`, expected u32"},
    };
    // Removes the position so the table can hold just the message. If there is no position, find
    // returns npos and substr keeps the whole string.
    auto strip = [](std::string s) { return s.substr(0, s.find(" at line")); };
    for (const auto& c : cases) {
        auto a = read_text<std::int32_t>(c.text);
        auto b = read_text<std::uint64_t>(c.text);
        auto d = read_text<std::uint32_t>(c.text);
        EXPECT_EQ(a ? "ok" : strip(a.error()), c.i32) << c.text;
        EXPECT_EQ(b ? "ok" : strip(b.error()), c.u64) << c.text;
        EXPECT_EQ(d ? "ok" : strip(d.error()), c.u32) << c.text;
    }
    // Beyond 64 bits a number is no integer at all.
    auto big = read_text<std::int64_t>("18446744073709551616");
    ASSERT_FALSE(big);
    EXPECT_EQ(strip(big.error()),
              "invalid type: floating point `18446744073709551616.0`, expected i64");
    // The lowest signed value must be accepted exactly, although its digits without the minus sign
    // would be too large for i64.
    EXPECT_EQ(*read_text<std::int64_t>("-9223372036854775808"), INT64_MIN);
}

TEST(RecordReaderValue, AnyValueKeepsItsTree) {
    // Reads into a free-form value instead of a record. The key b comes before a on purpose: the
    // plain json type would sort them and the dump would no longer match the input. The 2.5 and
    // the null must also keep their kinds.
    auto r = read_text<nlohmann::ordered_json>(R"({"b":[1,2.5,"x"],"a":{"z":null,"y":true}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), R"({"b":[1,2.5,"x"],"a":{"z":null,"y":true}})");
}

}  // namespace
}  // namespace orvane::records
