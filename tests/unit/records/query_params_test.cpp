/*
 * Checks how four query parameter records are read from JSON and printed as debug text. The same
 * inputs go through several records to show where they differ in required keys, integer types and
 * the order in which problems are reported. The reads cover object form, array form and raw text,
 * where just the text form adds a position to the error. The monitoring id filter gets its own
 * table because it has its own meaning for null and its own error message.
 */
#include "shared/records/query_params.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared/records/reader.hpp"

namespace orvane::records {
namespace {

using nlohmann::json;

// Reduces a read to one comparable string, ok or the error text, so that a table can hold
// successes and failures in the same column.
template <class T>
std::string outcome(const json& v) {
    auto r = read<T>(v);
    return r ? "ok" : r.error();
}

TEST(QueryParamsRead, RequiredKeysAndKeyForms) {
    // One input with the expected outcome for each of the four records, which keeps their
    // differences side by side.
    struct Case {
        json value;
        const char* uploads;
        const char* logs;
        const char* system_logs;
        const char* monitoring_files;
    };
    // Missing keys are reported one at a time in the record's own order:
    // MonitoringFilesQueryParams asks for target_id, then mode, then page. Uploads requires none
    // of them. The key perPage is unknown and ignored, so per_page still counts as missing. A page
    // of -1 passes just for the system logs, whose page is signed, and 0 passes everywhere because
    // no lower limit beyond the type is applied.
    const Case cases[] = {
        {json::object(), "ok", "missing field `page`", "missing field `page`",
         "missing field `target_id`"},
        {{{"page", 1}},
         "ok",
         "missing field `per_page`",
         "missing field `per_page`",
         "missing field `target_id`"},
        {{{"page", 1}, {"perPage", 10}},
         "ok",
         "missing field `per_page`",
         "missing field `per_page`",
         "missing field `target_id`"},
        {{{"target_id", "t"}},
         "ok",
         "missing field `page`",
         "missing field `page`",
         "missing field `mode`"},
        {{{"target_id", "t"}, {"mode", "all"}},
         "ok",
         "missing field `page`",
         "missing field `page`",
         "missing field `page`"},
        {{{"page", -1}, {"per_page", 10}, {"target_id", "t"}, {"mode", "m"}},
         "invalid value: integer `-1`, expected u64",
         "invalid value: integer `-1`, expected u64",
         "ok",
         "invalid value: integer `-1`, expected u64"},
        {{{"page", 0}, {"per_page", 0}, {"target_id", "t"}, {"mode", "m"}}, "ok", "ok", "ok", "ok"},
        {{{"page", 2.0}, {"per_page", 1}},
         "invalid type: floating point `2.0`, expected u64",
         "invalid type: floating point `2.0`, expected u64",
         "invalid type: floating point `2.0`, expected i64",
         "invalid type: floating point `2.0`, expected u64"},
        {{{"page", "1"}, {"per_page", 1}},
         R"(invalid type: string "1", expected u64)",
         R"(invalid type: string "1", expected u64)",
         R"(invalid type: string "1", expected i64)",
         R"(invalid type: string "1", expected u64)"},
        {nullptr, "invalid type: null, expected struct UploadsQueryParams",
         "invalid type: null, expected struct LogsQueryParams",
         "invalid type: null, expected struct SystemLogsQueryParams",
         "invalid type: null, expected struct MonitoringFilesQueryParams"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome<UploadsQueryParams>(c.value), c.uploads) << c.value.dump();
        EXPECT_EQ(outcome<LogsQueryParams>(c.value), c.logs) << c.value.dump();
        EXPECT_EQ(outcome<SystemLogsQueryParams>(c.value), c.system_logs) << c.value.dump();
        EXPECT_EQ(outcome<MonitoringFilesQueryParams>(c.value), c.monitoring_files)
            << c.value.dump();
    }
}

TEST(QueryParamsRead, EmptyObjectIsAnUnfilteredUploadsQuery) {
    auto r = read<UploadsQueryParams>(json::object());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, UploadsQueryParams{});
    // An absent monitoring_id has to mean no filtering, the same as an explicit null in the next
    // test.
    EXPECT_EQ(r->monitoring_id, MonitoringIdFilter::any());
    // The camel-case key is skipped without an error, so the read succeeds and per_page stays
    // empty.
    auto p = read<UploadsQueryParams>(json{{"perPage", 10}});
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->per_page);
}

TEST(QueryParamsRead, MonitoringIdFilterForms) {
    // Every refused value gives this one message, whatever its type, so the table needs no error
    // column.
    const char* kNoVariant = "data did not match any variant of untagged enum MonitoringIdFilter";
    struct Case {
        json value;
        std::optional<MonitoringIdFilter> expected;  // nullopt: refused
    };
    // Null selects any(), and integers select that id, zero and negatives included. The limit is
    // the signed 64-bit range: 9223372036854775807 is accepted and one more is refused. Numeric
    // strings and 5.0 are not converted.
    const Case cases[] = {
        {nullptr, MonitoringIdFilter::any()},
        {0, MonitoringIdFilter::of(0)},
        {-3, MonitoringIdFilter::of(-3)},
        {9223372036854775807LL, MonitoringIdFilter::of(INT64_MAX)},
        {9223372036854775808ULL, std::nullopt},
        {"5", std::nullopt},
        {"Manual", std::nullopt},
        {5.5, std::nullopt},
        {5.0, std::nullopt},
        {true, std::nullopt},
        {json::array(), std::nullopt},
        {json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = read<UploadsQueryParams>(json{{"monitoring_id", c.value}});
        if (c.expected) {
            // The streamed r.error() is evaluated just when the assertion fails, so it is not
            // called on a successful result.
            ASSERT_TRUE(r) << c.value.dump() << ": " << r.error();
            EXPECT_EQ(r->monitoring_id, *c.expected) << c.value.dump();
        } else {
            ASSERT_FALSE(r) << c.value.dump();
            EXPECT_EQ(r.error(), kNoVariant);
        }
    }
    // Reading from text adds the position where the value ends: in this input the closing quote of
    // "x" is the 20th character.
    auto text = read_text<UploadsQueryParams>(R"({"monitoring_id":"x"})");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), std::string(kNoVariant) + " at line 1 column 20");
}

TEST(QueryParamsRead, OtherValueKinds) {
    struct Case {
        json value;
        const char* expected;
    };
    // Checks type and range, not meaning: a negative min_size is accepted. The refused max_size is
    // 2^63, one past the signed 64-bit maximum.
    const Case uploads[] = {
        {{{"monitoring_only", "true"}}, R"(invalid type: string "true", expected a boolean)"},
        {{{"monitoring_only", true}, {"manual_only", false}}, "ok"},
        {{{"min_size", -10}, {"max_size", 9223372036854775807LL}}, "ok"},
        {{{"max_size", 9223372036854775808ULL}},
         "invalid value: integer `9223372036854775808`, expected i64"},
        {{{"status", 1}}, "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : uploads)
        EXPECT_EQ(outcome<UploadsQueryParams>(c.value), c.expected) << c.value.dump();
    // Here level is a 32-bit integer, so 2147483648, which is 2^31, is one too many, while page
    // may be negative.
    const Case system[] = {
        {{{"page", -1}, {"per_page", 1}, {"level", 7}}, "ok"},
        {{{"page", 1}, {"per_page", 1}, {"level", 2147483648LL}},
         "invalid value: integer `2147483648`, expected i32"},
        {{{"page", 1}, {"per_page", 1}, {"level", "error"}},
         R"(invalid type: string "error", expected i32)"},
    };
    for (const auto& c : system)
        EXPECT_EQ(outcome<SystemLogsQueryParams>(c.value), c.expected) << c.value.dump();
}

TEST(QueryParamsRead, ArrayForm) {
    struct Case {
        json value;
        const char* expected;
    };
    // The reported length is the position where a needed element was missing, which can exceed the
    // number given. With [1, 2] the third slot is missing, so it says 2. With four elements the
    // fifth slot, monitoring_id, falls back to its default and the read stops at the sixth, so it
    // says 5, the same as when that slot holds 7.
    const Case cases[] = {
        {json::array({1, 2}),
         "invalid length 2, expected struct UploadsQueryParams with 15 elements"},
        {json::array({1, 2, nullptr, nullptr}),
         "invalid length 5, expected struct UploadsQueryParams with 15 elements"},
        {json::array({1, 2, nullptr, nullptr, 7}),
         "invalid length 5, expected struct UploadsQueryParams with 15 elements"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome<UploadsQueryParams>(c.value), c.expected) << c.value.dump();
    // All fifteen slots in order. The 7 at index 4 lands in monitoring_id and the final true in
    // manual_only, so the checks below cover a middle slot and the last one.
    json full = json::array(
        {1, 20, "done", "t", 7, "s", "created_at", "desc", "a", "b", 1, 2, "photo", false, true});
    auto r = read<UploadsQueryParams>(full);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->monitoring_id, MonitoringIdFilter::of(7));
    EXPECT_EQ(r->manual_only, true);
    // A sixteenth element is refused even though it is null, and with a different message from the
    // one for short arrays.
    full.push_back(nullptr);
    EXPECT_EQ(outcome<UploadsQueryParams>(full),
              "invalid length 16, expected fewer elements in array");
    EXPECT_EQ(outcome<LogsQueryParams>(json::array({1})),
              "invalid length 1, expected struct LogsQueryParams with 10 elements");
    EXPECT_EQ(outcome<SystemLogsQueryParams>(json::array()),
              "invalid length 0, expected struct SystemLogsQueryParams with 8 elements");
    EXPECT_EQ(outcome<MonitoringFilesQueryParams>(json::array({"t", "m", 1, 1})),
              "invalid length 4, expected struct MonitoringFilesQueryParams with 9 elements");
}

TEST(QueryParamsDump, ShowsEveryKeyInOrder) {
    // The fields left unset must still be printed, as None, while a set optional is wrapped in
    // Some. Required numbers are printed bare.
    LogsQueryParams p;
    p.page = 1;
    p.per_page = 20;
    p.event_type = "upload";
    // The adjacent raw strings join into one line of text, so the trailing space inside each piece
    // is part of the expected output.
    EXPECT_EQ(
        debug_text(p),
        R"(LogsQueryParams { page: 1, per_page: 20, level: None, event_type: Some("upload"), )"
        R"(target_id: None, search: None, order_by: None, order_dir: None, date_from: None, )"
        R"(date_to: None })");
    SystemLogsQueryParams s;
    // A negative page shows that the signed value is printed as it is, and level shows Some around
    // a number without quotes.
    s.page = -1;
    s.per_page = 5;
    s.level = 3;
    EXPECT_EQ(
        debug_text(s),
        R"(SystemLogsQueryParams { page: -1, per_page: 5, level: Some(3), correlation_id: None, )"
        R"(context_service: None, search: None, start_date: None, end_date: None })");
}

}  // namespace
}  // namespace orvane::records
