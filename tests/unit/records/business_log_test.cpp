/*
 * Checks how a `Log` entry is converted: JSON in object or array form is read into the struct, the
 * struct is written back as JSON text, and `to_log_row` and `log_from_row` carry it to and from a
 * stored row. Error texts and output are compared whole, so rewording a message or reordering
 * members breaks these tests. The object and row cases start from one minimal entry and change a
 * little of it. The trip through a row loses detail: status is rebuilt from the level, and `error`
 * does not come back.
 */
#include "shared/records/business_log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared/records/reader.hpp"
#include "shared/records/writer.hpp"

namespace orvane::records {
namespace {

using nlohmann::json;

// Leaves out members that may be absent, such as `error` and `folder_id`. It returns a fresh
// object, so a test can edit its copy freely.
json required_only() {
    return json{{"id", "l1"},
                {"timestamp", "2026-01-02T03:04:05Z"},
                {"file_name", "a.jpg"},
                {"file_size", 10},
                {"media_type", "photo"},
                {"target_id", "t1"},
                {"target_name", "Festa"},
                {"target_type", "album"},
                {"status", "success"},
                {"retries", 0}};
}

// Folds success and failure into one string so that a table can expect either; the values read are
// not looked at here.
std::string outcome(const json& v) {
    auto r = read<Log>(v);
    return r ? "ok" : r.error();
}

TEST(BusinessLogRead, ObjectForm) {
    // Two members are missing but one is reported: the check follows field order, and `status`
    // comes before `retries`.
    json no_status = required_only();
    no_status.erase("status");
    no_status.erase("retries");
    // Names match by exact case, so `ID` is ignored as an unknown member and `id` counts as
    // missing.
    json renamed = required_only();
    renamed.erase("id");
    renamed["ID"] = "l1";
    struct Case {
        json value;
        const char* expected;
    };
    const Case cases[] = {
        {required_only(), "ok"},
        {json::object(), "missing field `id`"},
        {no_status, "missing field `status`"},
        {renamed, "missing field `id`"},
        {"texto", R"(invalid type: string "texto", expected struct Log)"},
        {true, "invalid type: boolean `true`, expected struct Log"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.value), c.expected) << c.value.dump();

    struct Member {
        const char* key;
        json value;
        const char* expected;
    };
    // A wrong kind gives `invalid type`, while a right kind out of range gives `invalid value`:
    // 9223372036854775808 is one above the largest i64. 2.0 is refused although it is whole, and
    // -3 passes because the reader sets no lower bound of zero. `details` and `file_path` are not
    // members of `Log`, so their values are ignored.
    const Member members[] = {
        {"status", nullptr, "invalid type: null, expected a string"},
        {"error", nullptr, "ok"},
        {"retries", -3, "ok"},
        {"retries", 2.0, "invalid type: floating point `2.0`, expected i64"},
        {"file_size", 9223372036854775808ULL,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"file_size", "10", R"(invalid type: string "10", expected i64)"},
        {"details", json{{"x", 1}}, "ok"},
        {"file_path", 5, "ok"},
    };
    for (const auto& m : members) {
        json v = required_only();
        v[m.key] = m.value;
        EXPECT_EQ(outcome(v), m.expected) << m.key << " = " << m.value.dump();
    }
    // A parsed `json` object holds each key once, so a repeated member has to be caught while the
    // text is read. Column 14 is the closing quote of the second `"id"`.
    auto dup = read_text<Log>(R"({"id":"a","id":"b"})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "duplicate field `id` at line 1 column 14");
}

TEST(BusinessLogRead, ArrayFormCutsOnlyDefaultedFields) {
    auto values = [](std::size_t n) {
        json a = json::array();
        for (std::size_t i = 0; i < n; ++i) a.push_back(nullptr);
        return a;
    };
    struct Case {
        std::size_t count;
        const char* expected;
    };
    // The reported length is the index of the first missing element that has no default. With 2
    // elements, indexes 2 to 7 are defaulted and `file_name` at 8 is the first gap, so 2 and 5
    // both report 8. `checksum` at 22 may be null but not left out, so 22 elements fail.
    const Case cases[] = {
        {0, "invalid length 0, expected struct Log with 23 elements"},
        {1, "invalid length 1, expected struct Log with 23 elements"},
        {2, "invalid length 8, expected struct Log with 23 elements"},
        {5, "invalid length 8, expected struct Log with 23 elements"},
        {9, "invalid length 9, expected struct Log with 23 elements"},
        {22, "invalid length 22, expected struct Log with 23 elements"},
        {24, "invalid length 24, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        json a = values(c.count);
        // Only the shape is under test: give the first fields readable values.
        if (c.count > 0) a[0] = "id";
        if (c.count > 1) a[1] = "ts";
        // Index 9 is `file_size`, the one number among fields 8 to 13. If these stayed null, a
        // type error would hide the length error.
        for (std::size_t i = 8; i < c.count && i < 14; ++i) a[i] = i == 9 ? json(1) : json("x");
        if (c.count > 16) a[16] = "success";
        if (c.count > 20) a[20] = 0;
        EXPECT_EQ(outcome(a), c.expected) << c.count;
    }
    // Positions follow the written member order: `u1` at index 5 is `upload_id`, and 2000 at index
    // 21 is `upload_speed_bps`.
    json full = json::array({"l1",    "ts",      "upload.completed",
                             "m",     3,         "u1",
                             4,       nullptr,   "a.jpg",
                             10,      "photo",   "t1",
                             "Festa", "album",   5,
                             "f",     "success", nullptr,
                             nullptr, 100,       0,
                             2000,    "sha"});
    auto r = read<Log>(full);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->upload_id, "u1");
    EXPECT_EQ(r->upload_speed_bps, 2000);
    auto from_object = read<Log>(json::parse(to_json_text(*r)));
    ASSERT_TRUE(from_object);
    EXPECT_EQ(*from_object, *r);
}

TEST(BusinessLogWrite, AllMembersAlwaysPresent) {
    Log log = *read<Log>(required_only());
    EXPECT_EQ(to_json_text(log),
              R"({"id":"l1","timestamp":"2026-01-02T03:04:05Z","event_type":null,"message":null,)"
              R"("file_id":null,"upload_id":null,"monitoring_id":null,"notification_id":null,)"
              R"("file_name":"a.jpg","file_size":10,"media_type":"photo","target_id":"t1",)"
              R"("target_name":"Festa","target_type":"album","folder_id":null,"folder_name":null,)"
              R"("status":"success","error":null,"error_code":null,"duration_ms":null,"retries":0,)"
              R"("upload_speed_bps":null,"checksum":null})");
    // Details carry what has no column in the row. `error` is in neither place.
    EXPECT_EQ(to_json_text(details_of(log)),
              R"({"file_name":"a.jpg","file_size":10,"media_type":"photo","target_name":"Festa",)"
              R"("target_type":"album","folder_id":null,"folder_name":null,"error_code":null,)"
              R"("duration_ms":null,"retries":0,"upload_speed_bps":null,"checksum":null})");
}

TEST(BusinessLogRow, StoredColumnsFollowTheEntry) {
    struct Case {
        std::string status;
        std::optional<std::string> message;
        std::optional<std::string> error;
        std::optional<std::string> event_type;
        const char* level;
        const char* stored_message;
        const char* stored_event;
    };
    // A given message is stored unchanged. Otherwise it is built from the status and the error, or
    // the file name when there is no error. The level lookup is case-sensitive, so `Error` falls
    // back to `info` while the message keeps its spelling.
    const Case cases[] = {
        {"success", std::nullopt, std::nullopt, std::nullopt, "info", "Upload success: a.jpg",
         "upload"},
        {"error", std::nullopt, "disco cheio", "upload.failed", "error",
         "Upload error: disco cheio", "upload.failed"},
        {"warning", "cancelado", std::nullopt, "upload.cancelled", "warning", "cancelado",
         "upload.cancelled"},
        {"Error", std::nullopt, std::nullopt, std::nullopt, "info", "Upload Error: a.jpg",
         "upload"},
    };
    for (const auto& c : cases) {
        Log log = *read<Log>(required_only());
        log.status = c.status;
        log.message = c.message;
        log.error = c.error;
        log.event_type = c.event_type;
        log.monitoring_id = 9;
        LogRow row = to_log_row(log);
        EXPECT_EQ(row.level, c.level) << c.status;
        EXPECT_EQ(row.message, c.stored_message) << c.status;
        EXPECT_EQ(row.event_type, c.stored_event) << c.status;
        EXPECT_EQ(row.created_at, log.timestamp);
        EXPECT_EQ(row.monitoring_id, 9);
        auto back = log_from_row(row);
        ASSERT_TRUE(back) << back.error();
        // The row has no status column, so `Error` was stored as `info` and returns as `success`.
        // `std::string` makes this compare contents, not pointers.
        EXPECT_EQ(back->status, c.level == std::string("info") ? "success" : c.level);
        EXPECT_EQ(back->file_name, "a.jpg");
        EXPECT_EQ(back->target_name, "Festa");
        EXPECT_FALSE(back->error);  // kept only inside the default message
    }
    LogRow broken = to_log_row(*read<Log>(required_only()));
    // The JSON is well formed but incomplete. The gap is known only at the closing brace, which is
    // column 17.
    broken.details = R"({"file_name":"a"})";
    auto r = log_from_row(broken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "missing field `file_size` at line 1 column 17");
}

TEST(BusinessLogStatus, FromEventType) {
    struct Case {
        const char* event;
        const char* status;
    };
    const Case cases[] = {
        {"upload.failed", "error"},      {"monitoring.error", "error"},
        {"upload.cancelled", "warning"}, {"file.ignored", "warning"},
        {"upload.completed", "success"}, {"monitoring.started", "success"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_for_event_type(c.event), c.status) << c.event;
}

}  // namespace
}  // namespace orvane::records
