// The start-up report against the reference service, and the full-text rebuild.
#include <sys/stat.h>

#include "database/bootstrap.hpp"
#include "http/token.hpp"
#include "interface/system/facts.hpp"
#include "interface/system/uploader_user.hpp"
#include "live_service.hpp"
#include "shared/records/writer.hpp"
#include "support/db_rows.hpp"
#include "system_fixture.hpp"

namespace orvane::system_test {
namespace {

using folders_sync_test::exec_sql;
using orvane::testing::query_rows;

// Runs the report command against the live service of the base fixture. Each test drops the
// traffic recorded so far with clear_requests, calls the command through the dispatcher and then
// reads back what reached the start-up path.
class ReportTest : public folders_sync_test::LiveTest {
  protected:
    void SetUp() override {
        folders_sync_test::LiveTest::SetUp();
        // Set after the base SetUp so that commands called through the dispatcher run on this
        // fixture's runtime.
        ipc::set_command_executor(runtime_.executor());
    }
    // Picks the recorded requests whose path is the start-up one. An entry without a path counts
    // as "" and is skipped, so the size of the result is the number of reports sent.
    nlohmann::json startup_requests() const {
        nlohmann::json out = nlohmann::json::array();
        auto all = service_->requests();
        // The recording may be a bare array or an object with a "requests" key. One arm of the
        // conditional is a temporary, so the result is a copy, and the const reference keeps that
        // copy alive through the loop.
        const nlohmann::json& list = all.is_array() ? all : all.value("requests", nlohmann::json::array());
        for (const auto& r : list)
            if (r.value("path", "") == "/uploader/startup") out.push_back(r);
        return out;
    }
    // Replaces the service's own answer on the start-up path with a fixed status and raw body,
    // which need not be JSON.
    void answer_with(int status, const std::string& body) {
        service_->add_fault({{"server", "api"}, {"path", "/uploader/startup"}, {"times", 0},
                             {"status", status}, {"body", body}});
    }
};

std::string header_of(const nlohmann::json& request, const std::string& name) {
    for (const auto& h : request["headers"]) {
        std::string k = h[0].get<std::string>();
        // The cast matters because std::tolower is undefined for negative char values.
        for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (k == name) return h[1].get<std::string>();
    }
    return "<none>";
}

// Serves both as the service's input and as the expected answer, compared as text. The ordered
// type keeps the keys in the order written here, and "b" before "a" in feature_flags shows that
// the command passes them on unsorted.
std::string version_info(const std::string& min, bool required, bool force = false) {
    return nlohmann::ordered_json{{"min_version", min},        {"recommended_version", "2.6.2"},
                                  {"latest_version", "2.8.0"}, {"update_required", required},
                                  {"update_available", true},  {"force_update", force},
                                  {"store_url", nullptr},      {"release_notes", "notas"},
                                  {"feature_flags", {{"b", 1}, {"a", true}}}}
        .dump();
}

TEST_F(ReportTest, TheReportCarriesTheSeededFigures) {
    // Worked figures: the sizes 100 to 700 add up to 2800 whatever the status. Uploads without a
    // monitoring_id (u1, u2, u5, u7) are the 4 manual ones, and u3, u4 and u6 are the 3 of sync.
    // The messages "feito", "erro!" and "aviso" have 5 bytes each, hence 15 for the logs. Monitor
    // 3 is deleted but still appears in the total and the folder list.
    exec_sql(
        "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'A'), ('t2', 'album', 'B'), ('t3', 'evento', 'C');"
        "INSERT INTO monitorings (id, target_id, root_path, status, last_scan_at, deleted_at) VALUES "
        "(1, 't1', '/fotos/a', 'active', '2024-05-01 10:00:00', NULL),"
        "(2, 't2', '/fotos/b', 'paused', NULL, NULL),"
        "(3, 't3', '/fotos/c', 'stopped', NULL, '2024-06-01 00:00:00');"
        "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status, monitoring_id) VALUES "
        "('u1', 't1', 'a', '/a', 100, 'pending', NULL), ('u2', 't1', 'b', '/b', 200, 'done', NULL),"
        "('u3', 't1', 'c', '/c', 300, 'failed', 1), ('u4', 't1', 'd', '/d', 400, 'uploading', 1),"
        "('u5', 't1', 'e', '/e', 500, 'preparing', NULL), ('u6', 't1', 'f', '/f', 600, 'cancelled', 1),"
        "('u7', 't1', 'g', '/g', 700, 'retrying', NULL);"
        "INSERT INTO logs (id, event_type, level, message) VALUES ('l1', 'upload.done', 'info', 'feito'),"
        "('l2', 'upload.failed', 'error', 'erro!'), ('l3', 'upload.retry', 'warning', 'aviso');");
    service_->clear_requests();
    auto r = call("report_info_to_api", json::object());
    ASSERT_TRUE(r.ok) << r.json;
    auto sent = startup_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "POST");
    EXPECT_EQ(header_of(sent[0], "authorization"), "Bearer " + service_->token);
    EXPECT_EQ(header_of(sent[0], "content-type"), "application/json");
    EXPECT_EQ(header_of(sent[0], "accept"), "application/json");

    struct stat st {};
    // The size is read from disk after the call, so the match needs a database file that has kept
    // its size since the report measured it.
    ASSERT_EQ(::stat((orvane::testing::sandbox() / "orvane.db").c_str(), &st), 0);
    std::string size_mb;
    // The project's writer spells the number, since std::to_string would print a fixed six
    // decimals and the body is compared as text.
    records::JsonWriter w(size_mb);
    w.value(db::size_in_mb(st.st_size));
    // The whole body is compared as one string, so key order and null spelling are checked along
    // with the values. The preparing, cancelled and retrying uploads have no counter of their own
    // in "queue" and show only in its total size.
    const std::string expected =
        R"({"app_version":"2.6.2","system_info":)" + records::to_json_text(ipc::system::collect_system_info()) +
        R"(,"metrics":{"database":{"size_bytes":)" + std::to_string(st.st_size) + R"(,"size_mb":)" + size_mb +
        R"(},"queue":{"pending":1,"uploading":1,"done":1,"failed":1,"total_size_bytes":2800},)"
        R"("uploads":{"manual":{"total":4,"successful":1,"failed":0},"sync":{"total":3,"successful":0,"failed":1}},)"
        R"("monitors":{"active":1,"paused":1,"total":3,"folders":[)"
        R"({"id":1,"path":"/fotos/a","status":"active","last_sync":"2024-05-01 10:00:00"},)"
        R"({"id":2,"path":"/fotos/b","status":"paused","last_sync":null},)"
        R"({"id":3,"path":"/fotos/c","status":"stopped","last_sync":null}]},)"
        R"("logs":{"total":3,"errors":1,"warnings":1,"total_size_bytes":15}}})";
    EXPECT_EQ(sent[0]["body"], expected);
    // Parsed with the ordered type because plain nlohmann::json sorts its keys, which would hide
    // the order being checked.
    auto answer = nlohmann::ordered_json::parse(r.json);
    std::vector<std::string> keys;
    for (auto& [k, v] : answer.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"min_version", "recommended_version", "latest_version",
                                              "update_required", "update_available", "force_update",
                                              "store_url", "release_notes", "feature_flags"}));
}

TEST_F(ReportTest, ACountThatFailsIsZeroAndTheReportIsStillSent) {
    // Two uploads are done and one has failed, so working counters would not be zero. After the
    // rename the status counts drop to 0, while the totals (2 manual, 1 sync) and the size 100 +
    // 200 + 300 = 600 do not need that column and stay right.
    exec_sql(
        "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'A');"
        "INSERT INTO monitorings (id, target_id, root_path, status) VALUES (1, 't1', '/fotos/a', 'active');"
        "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status, monitoring_id) VALUES "
        "('u1', 't1', 'a', '/a', 100, 'done', NULL), ('u2', 't1', 'b', '/b', 200, 'failed', NULL),"
        "('u3', 't1', 'c', '/c', 300, 'done', 1);"
        // Every count that filters on the status now fails to prepare.
        "ALTER TABLE uploads RENAME COLUMN status TO state;");
    service_->clear_requests();
    auto r = call("report_info_to_api", json::object());
    ASSERT_TRUE(r.ok) << r.json;
    auto sent = startup_requests();
    ASSERT_EQ(sent.size(), 1u);
    const auto metrics = json::parse(sent[0]["body"].get<std::string>())["metrics"];
    EXPECT_EQ(metrics["uploads"].dump(),
              R"({"manual":{"total":2,"successful":0,"failed":0},"sync":{"total":1,"successful":0,"failed":0}})");
    EXPECT_EQ(metrics["queue"].dump(), R"({"pending":0,"uploading":0,"done":0,"failed":0,"total_size_bytes":600})");
}

TEST_F(ReportTest, VerdictsOfTheService) {
    // The envelope says success false, yet the version_info inside it is still used: that flag
    // does not decide the outcome.
    const std::string envelope_head = R"({"success":false,"message":"m","version_info":)";
    // The rows show update_required being worked out again from min_version against the app's
    // 2.6.2: 2.7.0 turns false into true, while 2.6.2 and 2.6 turn true into false. An empty
    // minimum keeps the value sent, and so does the 9.0.0 row, where force_update is set. A 500 is
    // no error for the caller: it gets a default verdict that asks for no update.
    struct Case {
        int status;
        std::string body;
        // For the two parse errors the column is part of the text. Column 30 is the closing brace
        // of the short body; in the last row the brace, the blank and the "x" after version_info
        // make the + 3.
        Result answer;
    } cases[] = {
        {500, "quebrou",
         {true, R"({"min_version":"2.6.2","recommended_version":"2.6.2","latest_version":"2.6.2","update_required":false,"update_available":false,"force_update":false,"store_url":null,"release_notes":null,"feature_flags":{}})"}},
        {200, envelope_head + version_info("2.7.0", false) + "}", {true, version_info("2.7.0", true)}},
        {200, envelope_head + version_info("2.6.2", true) + "}", {true, version_info("2.6.2", false)}},
        {200, envelope_head + version_info("2.6", true) + "}", {true, version_info("2.6", false)}},
        {200, envelope_head + version_info("2.7.0-beta", false) + "}", {true, version_info("2.7.0-beta", true)}},
        {200, envelope_head + version_info("", true) + "}", {true, version_info("", true)}},
        {200, envelope_head + version_info("9.0.0", false, true) + "}", {true, version_info("9.0.0", false, true)}},
        {200, R"({"success":true,"message":"m"})",
         failure("Erro ao parsear response: missing field `version_info` at line 1 column 30")},
        {200, envelope_head + version_info("2.6.2", false) + "} x",
         failure("Erro ao parsear response: trailing characters at line 1 column " +
                 std::to_string(envelope_head.size() + version_info("2.6.2", false).size() + 3))},
    };
    for (const auto& c : cases) {
        // Earlier faults are dropped first, so a previous row's answer cannot match the same path.
        service_->clear_faults();
        answer_with(c.status, c.body);
        EXPECT_EQ(call("report_info_to_api", json::object()), c.answer) << c.status << " " << c.body;
    }
}

TEST_F(ReportTest, NoTokenMeansNoRequest) {
    // Without a stored token the command ends with the token error, and the zero requests below
    // show that it does so before it contacts the service.
    ASSERT_TRUE(http::delete_token());
    service_->clear_requests();
    EXPECT_EQ(call("report_info_to_api", json::object()),
              failure("Erro ao obter token: Arquivo de token não encontrado"));
    EXPECT_EQ(startup_requests().size(), 0u);
}

TEST_F(ReportTest, NoDatabaseFailsBeforeAnyRequest) {
    // A missing pool aborts the whole report, unlike a single count that fails and is reported as
    // 0.
    db::clear_db_pool();
    service_->clear_requests();
    EXPECT_EQ(call("report_info_to_api", json::object()),
              failure("Erro ao coletar métricas de database: Database não inicializado. Faça login primeiro."));
    EXPECT_EQ(startup_requests().size(), 0u);
}

// Needs no web service, only a database that the test opens itself partway through. TearDown
// therefore drops the pool, so that the next test starts without one.
class RebuildTest : public SystemTest {
  protected:
    void TearDown() override {
        db::clear_db_pool();
        SystemTest::TearDown();
    }
};

TEST_F(RebuildTest, TablesAreRefilledWithTheirSourceRowIds) {
    // Called before a database is open on purpose: the command must answer with the sign-in error.
    EXPECT_EQ(call("fts_rebuild_indexes", json::object()),
              failure("Database não inicializado. Faça login primeiro."));
    folders_sync_test::open_test_database();
    EXPECT_EQ(call("fts_rebuild_indexes", json::object()), (Result{true, "null"}));
    EXPECT_EQ(query_rows("SELECT COUNT(*) FROM logs_fts"), (std::vector<std::string>{"0"}));
    // The file gets id 40 so that a rowid of 40 in files_fts can only come from the source row,
    // not from numbering that starts at 1.
    exec_sql(
        "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'A');"
        "INSERT INTO files (id, directory_path, file_name, full_path, file_size) VALUES (40, '/d', 'praia.jpg', '/d/praia.jpg', 1);"
        "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status, error, folder_name) VALUES "
        "('u1', 't1', 'praia.jpg', '/d/praia.jpg', 1, 'failed', 'tempo esgotado', 'Dia 1');"
        "INSERT INTO logs (id, event_type, level, message, details) VALUES ('l1', 'upload.failed', 'error', 'falhou praia', '{}');");
    EXPECT_EQ(call("fts_rebuild_indexes", json::object()), (Result{true, "null"}));
    EXPECT_EQ(query_rows("SELECT rowid, file_name FROM files_fts"), (std::vector<std::string>{"40|praia.jpg"}));
    // Uploads have text ids, so the link back to the source is the table's implicit rowid. The
    // comparison yields 1 when both sides agree, and the match on "esgotado" shows that the error
    // text is indexed.
    EXPECT_EQ(query_rows("SELECT f.rowid = u.rowid FROM uploads_fts f, uploads u WHERE uploads_fts MATCH 'esgotado'"),
              (std::vector<std::string>{"1"}));
    EXPECT_EQ(query_rows("SELECT l.id FROM logs_fts f JOIN logs l ON l.rowid = f.rowid WHERE logs_fts MATCH 'praia'"),
              (std::vector<std::string>{"l1"}));

    // A failed copy keeps that table's previous content and stops the rest.
    exec_sql("DELETE FROM files_fts; DROP TABLE logs_fts; CREATE TABLE logs_fts (x);");
    auto r = call("fts_rebuild_indexes", json::object());
    EXPECT_EQ(r, failure("Erro ao reconstruir logs_fts: table logs_fts has no column named message"));
    // The files table still holds its row, so a completed refill would give 1 here. The 0 shows
    // that files_fts stayed as the DELETE left it once logs_fts had failed.
    EXPECT_EQ(query_rows("SELECT COUNT(*) FROM files_fts"), (std::vector<std::string>{"0"}));
    EXPECT_EQ(query_rows("SELECT COUNT(*) FROM uploads_fts"), (std::vector<std::string>{"1"}));
}

}  // namespace
}  // namespace orvane::system_test
