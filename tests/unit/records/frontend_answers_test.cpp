/*
 * Fixes the exact JSON text of records written for the front end, the rules for accepting
 * `Monitoring` and `DiscoveredFolder` values, and the helpers that derive a file's extension, MIME
 * type and time text. Written records are compared byte for byte, which also pins member order and
 * number format, and rejected input is compared by its error text. Two policies for absent values
 * meet here: the plain records write null, while `NotificationPayload` drops its error details.
 */
#include "shared/records/frontend_answers.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared/records/reader.hpp"
#include "shared/records/writer.hpp"

namespace orvane::records {
namespace {

using nlohmann::json;

TEST(FrontendAnswersWrite, ByteExactRecords) {
    // The doubles cover the number formats. NaN has no JSON form and becomes null, 2.0 keeps its
    // `.0`, and 1.5e20 gets an explicit plus sign in its exponent.
    UploadSessionRecord session{"s1",
                                "2026-01-01 10:00:00",
                                std::nullopt,
                                1500,
                                3,
                                1,
                                4096,
                                std::numeric_limits<double>::quiet_NaN(),
                                2.0,
                                1.5e20,
                                0.25,
                                std::nullopt,
                                4};
    // The writer copies the extension as given, upper case included, and derives nothing from the
    // name.
    FileMetadata file{"a.JPG", "/f/a.JPG", 12, "JPG", "image/jpeg", std::nullopt};
    MonitoringFilesPage page{{MonitoringFileRow{7, "/r/s/a.jpg", "a.jpg", "t1", std::nullopt,
                                                "valid", "jpg", 12, "c", "/r", "s", "photo"}},
                             1,
                             1,
                             50,
                             1};
    // `data` is a string that happens to hold JSON, so its quotes are escaped and it is not nested
    // as an object.
    NotificationRecord notification{"n1",         "completed",  R"({"count":1})",
                                    "t1",         std::nullopt, std::nullopt,
                                    std::nullopt, std::nullopt, "c"};
    // Counters that are not set start at zero. The -1 shows that byte counts are signed and are
    // written without clamping.
    MonitorStats stats;
    stats.files_uploaded = 2;
    stats.bytes_uploaded = -1;
    struct Case {
        std::string written;
        const char* expected;
    };
    // Records become text while this table is built, so they must be filled in before this point.
    // An empty list is written as `[]`, not null.
    const Case cases[] = {
        {to_json_text(session),
         R"({"id":"s1","started_at":"2026-01-01 10:00:00","ended_at":null,"duration_ms":1500,)"
         R"("total_files_uploaded":3,"total_files_failed":1,"total_bytes_uploaded":4096,)"
         R"("avg_speed_bytes_per_sec":null,"min_speed_bytes_per_sec":2.0,"max_speed_bytes_per_sec":1.5e+20,)"
         R"("avg_workers":0.25,"min_workers":null,"max_workers":4})"},
        {to_json_text(file),
         R"({"name":"a.JPG","path":"/f/a.JPG","size":12,"extension":"JPG","mime_type":"image/jpeg","modified":null})"},
        {to_json_text(page),
         R"({"items":[{"file_id":7,"file_path":"/r/s/a.jpg","file_name":"a.jpg","target_id":"t1",)"
         R"("target_name":null,"status":"valid","file_extension":"jpg","file_size":12,"created_at":"c",)"
         R"("root_path":"/r","subfolder":"s","media_type":"photo"}],"total":1,"page":1,"per_page":50,)"
         R"("total_pages":1})"},
        {to_json_text(FileChecksumInfo{1, "a", std::nullopt, 2, "d", "/a"}),
         R"({"file_id":1,"file_name":"a","checksum":null,"file_size":2,"discovered_at":"d","full_path":"/a"})"},
        {to_json_text(notification),
         R"({"id":"n1","type":"completed","data":"{\"count\":1}","target_id":"t1","upload_id":null,)"
         R"("notifiable_type":null,"notifiable_id":null,"read_at":null,"created_at":"c"})"},
        {to_json_text(stats),
         R"({"files_discovered":0,"files_sending":0,"files_enqueued":0,"files_uploaded":2,"files_failed":0,)"
         R"("files_ignored":0,"files_preparing":0,"bytes_uploaded":-1,"bytes_discovered":0,"bytes_ignored":0,)"
         R"("bytes_enqueued":0,"bytes_sending":0,"bytes_failed":0,"bytes_preparing":0})"},
        {to_json_text(
             std::vector<DiscoveredFolder>{{"a/b", "b", "a", 2}, {"a", "a", std::nullopt, 1}}),
         R"([{"relative_path":"a/b","name":"b","parent_path":"a","depth":2},)"
         R"({"relative_path":"a","name":"a","parent_path":null,"depth":1}])"},
        {to_json_text(LogsStats{5, 1, 0, 300}),
         R"({"total":5,"errors":1,"warnings":0,"total_size_bytes":300})"},
        {to_json_text(BatchResult{3, 2, 1}), R"({"total":3,"successful":2,"failed":1})"},
        {to_json_text(std::vector<Monitoring>{}), "[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

// The last comparison works because nlohmann's default object sorts its keys, and a plain `dump`
// adds no spaces and leaves accented letters unescaped. The writer has to do the same.
TEST(FrontendAnswersWrite, NotificationPayloadIsSortedAndLeavesOutAbsentDetails) {
    // The values are in struct order, with title first and size before path, yet the text has
    // sorted keys at both levels. `count` is written as given: it is 2 although `files` holds one
    // entry.
    NotificationPayload p{
        "Upload concluído", "2 arquivos", {{"a.jpg", 10, "/x/a.jpg"}}, 2, {"a.jpg"}, "Festa",
        std::nullopt};
    std::string without = to_json_text(p);
    EXPECT_EQ(
        without,
        R"({"count":2,"files":[{"name":"a.jpg","path":"/x/a.jpg","size":10}],"message":"2 arquivos",)"
        R"("preview":["a.jpg"],"target_name":"Festa","title":"Upload concluído"})");
    // Six members remain, so the absent `error_details` is left out instead of written as null.
    EXPECT_EQ(json::parse(without).size(), 6u);
    p.error_details = "disco cheio";
    std::string with = to_json_text(p);
    // The 41 bytes end with the comma after `disco cheio`, so a different sample text needs a
    // different length.
    EXPECT_EQ(with.substr(0, 41), R"({"count":2,"error_details":"disco cheio",)");
    // The same text a sorted JSON object gives.
    EXPECT_EQ(with, json::parse(with).dump());
}

TEST(FrontendAnswersRead, MonitoringArgument) {
    // `access_bookmark_stale`, `folder_id` and `last_error` are left out, so the first read shows
    // what absence gives: false for the flag and an empty optional for the folder.
    json base = {{"id", 1},
                 {"target_id", "t"},
                 {"target_name", "Festa"},
                 {"target_type", "album"},
                 {"folder_path", "/f"},
                 {"include_subdirs", true},
                 {"status", "active"},
                 {"total_files_discovered", 0},
                 {"total_files_uploaded", 0},
                 {"created_at", "c"},
                 {"updated_at", "u"}};
    auto r = read<Monitoring>(base);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->access_bookmark_stale);
    EXPECT_FALSE(r->folder_id);
    struct Case {
        const char* key;
        std::optional<json> value;  // nullopt: member removed
        const char* expected;
    };
    // Absent and null differ for `access_bookmark_stale`: absent reads as false, but null is
    // refused because the field is a plain boolean. `folder_id` accepts both, and a member the
    // struct does not know is ignored.
    const Case cases[] = {
        {"status", std::nullopt, "missing field `status`"},
        {"include_subdirs", json(nullptr), "invalid type: null, expected a boolean"},
        {"access_bookmark_stale", json(nullptr), "invalid type: null, expected a boolean"},
        {"access_bookmark_stale", json(true), "ok"},
        {"id", json(1.5), "invalid type: floating point `1.5`, expected i64"},
        {"folder_id", json(nullptr), "ok"},
        {"last_error", json("x"), "ok"},
        {"unknown", json(1), "ok"},
    };
    for (const auto& c : cases) {
        json v = base;
        // `json(nullptr)` still counts as a value here, so it assigns a null; only `nullopt`
        // removes the member.
        if (c.value) {
            v[c.key] = *c.value;
        } else {
            v.erase(c.key);
        }
        auto m = read<Monitoring>(v);
        EXPECT_EQ(m ? "ok" : m.error(), c.expected) << c.key;
    }
}

TEST(FrontendAnswersRead, DiscoveredFolderArgument) {
    struct Case {
        json value;
        const char* expected;
    };
    // `parent_path` is optional, so the first case passes without it. `depth` must fit 32 unsigned
    // bits: 0 is accepted, -1 is too low, and 4294967296 is one above the largest value. A
    // fraction is a wrong type, not a wrong value.
    const Case cases[] = {
        {{{"relative_path", "a"}, {"name", "a"}, {"depth", 0}}, "ok"},
        {{{"relative_path", "a"}, {"name", "a"}}, "missing field `depth`"},
        {{{"relative_path", "a"}, {"name", "a"}, {"depth", -1}},
         "invalid value: integer `-1`, expected u32"},
        {{{"relative_path", "a"}, {"name", "a"}, {"depth", 1.5}},
         "invalid type: floating point `1.5`, expected u32"},
        {{{"relative_path", "a"}, {"name", "a"}, {"depth", 4294967296LL}},
         "invalid value: integer `4294967296`, expected u32"},
    };
    for (const auto& c : cases) {
        // The folder is read as an element of a list, and the error text comes through without an
        // element index.
        auto r = read<std::vector<DiscoveredFolder>>(json::array({c.value}));
        EXPECT_EQ(r ? "ok" : r.error(), c.expected) << c.value.dump();
    }
}

TEST(FileMetadataValues, ExtensionMimeAndTime) {
    struct Case {
        const char* name;
        const char* extension;
        const char* mime;
    };
    // The extension is the text after the last dot, with its case kept, so `a.b.mkv` gives `mkv`.
    // A leading dot does not start one: `.bashrc` has none, while `.x.webm` has a later dot that
    // counts. Empty and unlisted extensions, such as `tiff`, get the generic type.
    const Case cases[] = {
        {"a.JPG", "JPG", "image/jpeg"},
        {"a.jpeg", "jpeg", "image/jpeg"},
        {"clip.MoV", "MoV", "video/quicktime"},
        {"README", "", "application/octet-stream"},
        {".bashrc", "", "application/octet-stream"},
        {".x.webm", "webm", "video/webm"},
        {"a.b.mkv", "mkv", "video/x-matroska"},
        {"a.", "", "application/octet-stream"},
        {"x.tiff", "tiff", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        std::string ext = file_extension_of(c.name);
        EXPECT_EQ(ext, c.extension) << c.name;
        // The lookup receives the extension with its case unchanged, so it must ignore case
        // itself: `MoV` still gives `video/quicktime`.
        EXPECT_EQ(mime_type_for_extension(ext), c.mime) << c.name;
    }
    // -1 yields no text, but 0 is a real value and must not be taken for a missing one.
    EXPECT_EQ(modified_text(-1), std::nullopt);
    EXPECT_EQ(modified_text(0), "0");
    EXPECT_EQ(modified_text(1700000000), "1700000000");
}

}  // namespace
}  // namespace orvane::records
