/*
 * Checks that a queue item survives the trip between JSON and its record, and that bad input is
 * refused with an exact message. The tests start from a minimal valid object and change one thing
 * at a time, so each error can be traced to that change. Reading is covered from parsed values,
 * from arrays and from text; writing is checked for key order, escaping and a result that reads
 * back equal.
 */
#include "shared/records/queue_item.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared/records/reader.hpp"
#include "shared/records/writer.hpp"

namespace orvane::records {
namespace {

using nlohmann::json;

// The ten keys without which a read fails. Each call builds a new object, so a test may add,
// change or erase keys without affecting another.
json required_only() {
    return json{{"id", "u1"},
                {"target_id", "t1"},
                {"target_name", "Festa"},
                {"target_type", "album"},
                {"file_name", "a.jpg"},
                {"file_path", "/p/a.jpg"},
                {"file_size", 1024},
                {"status", "pending"},
                {"progress", 0},
                {"retries", 0}};
}

// Turns a read into ok or its error text for direct comparison in the tables below.
std::string outcome(const json& v) {
    auto r = read<QueueItem>(v);
    return r ? "ok" : r.error();
}

TEST(QueueItemRead, RequiredKeysAloneReadAndWriteBackWithNulls) {
    auto r = read<QueueItem>(required_only());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->file_size, 1024);
    EXPECT_FALSE(r->monitoring_id);
    // The thirteen optional keys that were absent are written as null, not left out. The order is
    // the record's own, with id first, and not the sorted order of the JSON object it was read
    // from.
    EXPECT_EQ(to_json_text(*r),
              R"({"id":"u1","target_id":"t1","target_name":"Festa","target_type":"album",)"
              R"("file_id":null,"folder_id":null,"folder_name":null,"subfolder":null,)"
              R"("file_name":"a.jpg","file_path":"/p/a.jpg","file_size":1024,"file_mime":null,)"
              R"("file_extension":null,"media_type":null,"checksum":null,"status":"pending",)"
              R"("progress":0,"retries":0,"error":null,"discovered_at":null,)"
              R"("upload_started_at":null,"uploaded_at":null,"monitoring_id":null})");
}

TEST(QueueItemRead, ValuesAreCheckedByTheirFieldType) {
    struct Case {
        const char* key;
        json value;
        const char* expected;
    };
    // Only the JSON type and integer range are checked: progress 150, retries -1, an unknown
    // status word and an empty file name all pass. Null is accepted for the optional monitoring_id
    // but not for the required status. An unknown key is ignored whatever it holds.
    const Case cases[] = {
        {"file_name", 5, "invalid type: integer `5`, expected a string"},
        {"file_size", 1024.0, "invalid type: floating point `1024.0`, expected i64"},
        {"file_size", "1024", R"(invalid type: string "1024", expected i64)"},
        {"file_size", 9223372036854775808ULL,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"file_size", -5, "ok"},
        {"progress", 150, "ok"},
        {"retries", -1, "ok"},
        {"status", "whatever", "ok"},
        {"file_name", "", "ok"},
        {"monitoring_id", nullptr, "ok"},
        {"monitoring_id", "3", R"(invalid type: string "3", expected i64)"},
        {"monitoring_id", 3, "ok"},
        {"status", nullptr, "invalid type: null, expected a string"},
        {"extra_member", json::array({1, 2}), "ok"},
        {"checksum", true, "invalid type: boolean `true`, expected a string"},
    };
    for (const auto& c : cases) {
        // Starts from a fresh valid object, so the key set on the next line is the sole
        // difference. The assignment replaces an existing key or adds a new one.
        json v = required_only();
        v[c.key] = c.value;
        EXPECT_EQ(outcome(v), c.expected) << c.key << " = " << c.value.dump();
    }
}

TEST(QueueItemRead, WrongTypesComeBeforeMissingKeys) {
    json v = required_only();
    v.erase("status");
    EXPECT_EQ(outcome(v), "missing field `status`");
    // The status key is still missing here, yet the type error wins: values are checked as they
    // are visited, and missing keys are looked for after that.
    v["file_name"] = 5;
    EXPECT_EQ(outcome(v), "invalid type: integer `5`, expected a string");
    // Among wrongly typed values, the smallest key wins: the parsed object keeps keys sorted.
    v["checksum"] = 1;
    EXPECT_EQ(outcome(v), "invalid type: integer `1`, expected a string");
    EXPECT_EQ(outcome(json::object()), "missing field `id`");
}

TEST(QueueItemRead, ArrayFormAndOtherShapes) {
    // All 23 values in the order the writer uses. The three dates differ from each other, so a
    // shifted slot would show up: d3 at index 21 must arrive in uploaded_at, and the null at index
    // 18 leaves error empty.
    json full =
        json::array({"u1",    "t1",       "Festa", "album",      9,     8,       "f",   "sub",
                     "a.jpg", "/p/a.jpg", 10,      "image/jpeg", "jpg", "photo", "abc", "done",
                     100,     2,          nullptr, "d1",         "d2",  "d3",    4});
    auto r = read<QueueItem>(full);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->file_id, 9);
    EXPECT_EQ(r->monitoring_id, 4);
    EXPECT_EQ(r->uploaded_at, "d3");
    EXPECT_FALSE(r->error);

    json longer = full;
    longer.push_back(1);
    json shorter = full;
    // Drops the last slot, monitoring_id. It may be absent in an object, but in array form its
    // place must be filled, so 22 elements are refused.
    shorter.erase(shorter.end() - 1);
    struct Case {
        json value;
        const char* expected;
    };
    const Case cases[] = {
        {json::array(), "invalid length 0, expected struct QueueItem with 23 elements"},
        {shorter, "invalid length 22, expected struct QueueItem with 23 elements"},
        {longer, "invalid length 24, expected fewer elements in array"},
        {"u1", R"(invalid type: string "u1", expected struct QueueItem)"},
        {nullptr, "invalid type: null, expected struct QueueItem"},
        {7, "invalid type: integer `7`, expected struct QueueItem"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.value), c.expected) << c.value.dump();
}

TEST(QueueItemRead, AListFailsOnItsFirstBadElement) {
    json bad = required_only();
    bad["retries"] = 1.5;
    // The third element has a fractional retries and the fourth is not an object at all. The error
    // must be the one from the third, which shows that reading stops there and no partial list is
    // returned.
    json list = json::array({required_only(), required_only(), bad, json("later")});
    auto r = read<std::vector<QueueItem>>(list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid type: floating point `1.5`, expected i64");
    auto ok = read<std::vector<QueueItem>>(json::array({required_only(), required_only()}));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 2u);
}

TEST(QueueItemRead, FromTextRepeatedKeysAndPositions) {
    std::string text = json(required_only()).dump(2);
    auto ok = read_text<QueueItem>(text);
    ASSERT_TRUE(ok) << ok.error();
    std::string repeated = text.substr(0, text.size() - 2) + ",\n  \"status\": \"done\"\n}";
    auto r = read_text<QueueItem>(repeated);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "duplicate field `status` at line 12 column 10");
    // There are two levels here: the read itself succeeds, and the optional inside it is empty.
    auto none = read_text<std::optional<QueueItem>>("null");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(to_json_text(*none), "null");
}

TEST(QueueItemWrite, ListsAndEscapes) {
    QueueItem item = *read<QueueItem>(required_only());
    item.file_name = "quote\"back\\slash\nline \xC3\xA7";
    // A lone 0xFF byte is not valid UTF-8. The space after it also ends the hex escape, which
    // would otherwise take in the following b.
    item.error = "bad \xFF byte";
    item.monitoring_id = -7;
    std::string text = to_json_text(std::vector<QueueItem>{item});
    EXPECT_NE(text.find(R"("file_name":"quote\"back\\slash\nline ç")"), std::string::npos) << text;
    // The bad byte must come out as EF BF BD, the UTF-8 form of the replacement character U+FFFD,
    // with the text around it kept.
    EXPECT_NE(text.find("\"error\":\"bad \xEF\xBF\xBD byte\""), std::string::npos) << text;
    // The closing brace in the pattern also proves that monitoring_id is written last.
    EXPECT_NE(text.find(R"("monitoring_id":-7})"), std::string::npos) << text;
    EXPECT_EQ(to_json_text(std::vector<QueueItem>{}), "[]");
    // What is written reads back as the same record (invalid bytes aside).
    item.error.reset();
    // The error was cleared first because the replaced byte could not compare equal to the
    // original one.
    auto back = read_text<QueueItem>(to_json_text(item));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, item);
}

}  // namespace
}  // namespace orvane::records
