/*
 * Reads a version record from JSON text, writes it back and compares the result byte for byte,
 * then checks the error text and position for texts that must be refused. Reading accepts members
 * in another order or a positional list; writing has one fixed order and spells out absent
 * optional members as null. Each loop stops at the first case that is read when it should fail, or
 * the reverse.
 */
#include "shared/records/version_info.hpp"

#include <gtest/gtest.h>

#include "shared/records/reader.hpp"
#include "shared/records/writer.hpp"

namespace orvane::records {
namespace {

// Serves as input and as expected output, so it must stay in the writer's member order and without
// white space. In `feature_flags` the key `z` stands before `a`, which shows that the value keeps
// its own order and is not sorted.
constexpr const char* kCanonical =
    R"({"min_version":"2.5.0","recommended_version":"2.6.0","latest_version":"2.6.2",)"
    R"("update_required":false,"update_available":true,"force_update":false,)"
    R"("store_url":"https://loja/x","release_notes":null,"feature_flags":{"z":1,"a":{"b":[1,2.5]}}})";

TEST(VersionInfoRead, FormsAndWriteBack) {
    struct Case {
        const char* text;
        const char* written;  // nullptr: unreadable
    };
    // `store_url` and `release_notes` may be missing and come back as null, but `feature_flags`
    // must be present even when its value is null.
    const Case cases[] = {
        {kCanonical, kCanonical},
        // Reverse order, an unknown member, and white space: the same record, the table's order.
        {R"( {"feature_flags":{"z":1,"a":{"b":[1,2.5]}},"release_notes":null,"extra":[1],)"
         R"("store_url":"https://loja/x","force_update":false,"update_available":true,)"
         R"("update_required":false,"latest_version":"2.6.2","recommended_version":"2.6.0",)"
         R"("min_version":"2.5.0"} )",
         kCanonical},
        {R"({"min_version":"1","recommended_version":"1","latest_version":"1","update_required":true,)"
         R"("update_available":false,"force_update":true,"feature_flags":null})",
         R"({"min_version":"1","recommended_version":"1","latest_version":"1","update_required":true,)"
         R"("update_available":false,"force_update":true,"store_url":null,"release_notes":null,)"
         R"("feature_flags":null})"},
        {R"(["1","1","1",false,false,false,null,"notas",{}])",
         R"({"min_version":"1","recommended_version":"1","latest_version":"1","update_required":false,)"
         R"("update_available":false,"force_update":false,"store_url":null,"release_notes":"notas",)"
         R"("feature_flags":{}})"},
    };
    for (const auto& c : cases) {
        auto r = read_text<VersionInfo>(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        EXPECT_EQ(to_json_text(*r), c.written);
    }
}

TEST(VersionInfoRead, Refusals) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The column tells where reading stopped: after the offending value for a wrong type
    // (`{"min_version":2` is 16 characters), after the second key for a duplicate, and at the
    // closing bracket for a missing member or a wrong length. A wrong type is reported before
    // members still missing, and `{}` names the first required one.
    const Case cases[] = {
        {R"({"min_version":"1","recommended_version":"1","latest_version":"1","update_required":true,)"
         R"("update_available":false,"force_update":true})",
         "missing field `feature_flags` at line 1 column 134"},
        {R"({"min_version":"1","recommended_version":"1","latest_version":"1","update_required":true,)"
         R"("update_available":"true","force_update":true,"feature_flags":1})",
         R"(invalid type: string "true", expected a boolean at line 1 column 114)"},
        {R"({"min_version":2})",
         "invalid type: integer `2`, expected a string at line 1 column 16"},
        {R"({"update_required":1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 20"},
        {R"({"min_version":"1","min_version":"2"})",
         "duplicate field `min_version` at line 1 column 32"},
        {R"({})", "missing field `min_version` at line 1 column 2"},
        {R"(["1","1","1",false,false,false,null,"notas"])",
         "invalid length 8, expected struct VersionInfo with 9 elements at line 1 column 44"},
        {R"(["1","1","1",false,false,false,null,null,{},1])",
         "invalid length 10, expected fewer elements in array at line 1 column 46"},
        {R"("2.6.2")",
         R"(invalid type: string "2.6.2", expected struct VersionInfo at line 1 column 7)"},
    };
    for (const auto& c : cases) {
        auto r = read_text<VersionInfo>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace orvane::records
