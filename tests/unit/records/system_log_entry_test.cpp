/*
 * Reads the context and error parts of a log entry from parsed JSON and then flattens them into
 * the nullable columns of one row. `describe` binds the two keys to `Parts`, `read<Parts>` fills
 * it or returns an error text, and `columns_of` turns the pair into columns. Because the input is
 * an already parsed value, the error texts carry no line or column.
 */
#include "shared/records/system_log_entry.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared/records/reader.hpp"

namespace orvane::records {
namespace {

using nlohmann::json;

// The two parts as an entry carries them.
struct Parts {
    std::optional<ContextInfo> context;
    std::optional<ErrorInfo> error;
};

// `reader.hpp` is included before this overload exists, so its templates can find it only through
// the namespace of `Parts`; keep the two together.
void describe(Fields& f, Parts& r) {
    f.name("Parts");
    f.field("context", r.context);
    f.field("error", r.error);
}

TEST(SystemLogEntryParts, ReadAndColumns) {
    const json ctx = {{"service", "web"}, {"function", "load"}, {"file", "app.ts"}, {"line", 12}};
    struct Case {
        json entry;
        const char* expected;  // "ok" or the failure text
        SystemLogPartColumns columns;
    };
    // A part may be null or absent, which leaves its columns empty, and unknown members are
    // skipped. The positional form must have its exact length: `["E","m",null]` is read,
    // `["E","m"]` is refused, although the object form may leave out the third member. `line` must
    // be an integer within 32 bits, so 2147483648, one above the maximum, and 1.0 both fail.
    const Case cases[] = {
        {{{"context", nullptr}}, "ok", {}},
        {{{"context", ctx}, {"extra", 1}},
         "ok",
         {"web", "load", "app.ts", 12, std::nullopt, std::nullopt, std::nullopt}},
        {{{"context", json::array({"web", "load", "app.ts", 12})}},
         "ok",
         {"web", "load", "app.ts", 12, std::nullopt, std::nullopt, std::nullopt}},
        {{{"error", {{"name", "TypeError"}, {"message", "x"}, {"other", true}}}},
         "ok",
         {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "TypeError", "x", std::nullopt}},
        {{{"error", json::array({"E", "m", "stack"})}},
         "ok",
         {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "E", "m", "stack"}},
        {{{"error", json::array({"E", "m", nullptr})}},
         "ok",
         {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "E", "m", std::nullopt}},
        {{{"context", {{"service", "web"}, {"function", "f"}, {"file", "a"}}}},
         "missing field `line`",
         {}},
        {{{"context",
           {{"service", "web"}, {"function", "f"}, {"file", "a"}, {"line", 2147483648LL}}}},
         "invalid value: integer `2147483648`, expected i32",
         {}},
        {{{"context", {{"service", "web"}, {"function", "f"}, {"file", "a"}, {"line", 1.0}}}},
         "invalid type: floating point `1.0`, expected i32",
         {}},
        {{{"context", {{"service", 5}, {"function", "f"}, {"file", "a"}, {"line", 1}}}},
         "invalid type: integer `5`, expected a string",
         {}},
        {{{"context", json::array({"web", "load", "app.ts"})}},
         "invalid length 3, expected struct ContextInfo with 4 elements",
         {}},
        {{{"context", json::array({"web", "load", "app.ts", 1, 2})}},
         "invalid length 5, expected fewer elements in array",
         {}},
        {{{"error", {{"name", "E"}}}}, "missing field `message`", {}},
        {{{"error", json::array({"E", "m"})}},
         "invalid length 2, expected struct ErrorInfo with 3 elements",
         {}},
        {{{"error", "boom"}}, R"(invalid type: string "boom", expected struct ErrorInfo)", {}},
        {{{"context", 3}}, "invalid type: integer `3`, expected struct ContextInfo", {}},
    };
    for (const auto& c : cases) {
        auto r = read<Parts>(c.entry);
        // The conditional yields a `std::string`, so the text is compared and not a pointer. The
        // assertion ends the test at the first wrong outcome.
        ASSERT_EQ(r ? "ok" : r.error(), c.expected) << c.entry.dump();
        if (r) {
            EXPECT_EQ(columns_of(r->context, r->error), c.columns) << c.entry.dump();
        }
    }
}

}  // namespace
}  // namespace orvane::records
