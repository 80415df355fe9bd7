// Every storage command before a user database is open answers in its own failure form.
#include "storage_fixture.hpp"

namespace orvane::storage_test {
namespace {

using BeforeSignIn = StorageCommands;

// No case signs in first, so the commands run without an open database. Answers are compared
// whole, so a change in the shape of a failure breaks the test even when its sentence stays the
// same.
TEST_F(BeforeSignIn, EachCommandAnswersItsOwnFailureForm) {
    // The sentence is the same in all three forms. What differs is the wrapping: an object keyed
    // Internal, an object keyed Database, or a bare JSON string.
    const std::string internal =
        R"(err {"Internal":"Database não inicializado. Faça login primeiro."})";
    const std::string database =
        R"(err {"Database":"Database não inicializado. Faça login primeiro."})";
    const std::string text = R"(err "Database não inicializado. Faça login primeiro.")";
    // The entry is complete because a missing field is refused while the arguments are read, and
    // the answer would then not be about the database.
    const std::string log =
        R"({"log":{"id":"l1","timestamp":"2024-05-10 12:00:00","file_name":"a.jpg","file_size":1,"media_type":"photo",)"
        R"("target_id":"t","target_name":"T","target_type":"album","status":"success","retries":0}})";
    struct Case {
        std::string name;
        std::string body;
        std::string expected;
    };
    // Three rows do not give the shared sentence: reading the batch window answers 30, setting it
    // names NotificationManager, and the path query succeeds with nulls and zeros.
    const Case cases[] = {
        {"add_log", log, internal},
        {"get_logs_paginated", R"({"page":1,"pageSize":10})", internal},
        {"get_logs_stats", "{}", internal},
        {"clear_all_logs", "{}", internal},
        {"get_event_types", "{}", internal},
        {"cleanup_old_logs", R"({"days":1})", database},
        {"query_logs_paginated", R"({"params":{"page":1,"per_page":10}})", database},
        {"save_system_logs", R"({"logs":[]})", internal},
        {"query_system_logs_paginated", R"({"params":{"page":1,"per_page":10}})", internal},
        {"cleanup_old_system_logs", R"({"days":1})", internal},
        {"get_notifications", "{}", text},
        {"search_notifications", R"({"query":"foto"})", text},
        {"mark_notification_as_read", R"({"id":"n1"})", text},
        {"mark_all_notifications_as_read", "{}", text},
        {"get_unread_count", "{}", text},
        {"clear_all_notifications", "{}", text},
        {"cleanup_old_notifications", "{}", text},
        {"get_notification_batch_window_secs", "{}", "ok 30"},
        {"set_notification_batch_window_secs", R"({"batchWindowSecs":10})",
         R"(err "NotificationManager não inicializado")"},
        {"get_preference", R"({"key":"app_locale"})", database},
        {"set_preference", R"({"key":"app_locale","value":"pt"})", database},
        {"clear_all_preferences", "{}", database},
        {"get_database_path", "{}",
         R"(ok {"path":null,"directory":null,"exists":false,"dir_exists":false,"size_bytes":0,"size_mb":0.0})"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.name, c.body), c.expected) << c.name;
}

}  // namespace
}  // namespace orvane::storage_test
