// The uploads pages, their counters and the bulk retry, cancel and clear commands through the
// dispatcher.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/db_rows.hpp"
#include "support/log_capture.hpp"
#include "unit/interface_upload/upload_fixture.hpp"

namespace orvane::testing {
namespace {

using nlohmann::json;

class UploadPages : public UploadCommands {
  protected:
    // One upload with its own `files` row; `created` is a time text.
    std::int64_t add(const std::string& id, const std::string& status, const std::string& created,
                     const std::string& target = "t1", std::int64_t size = 100) {
        // The files row and the upload row deliberately disagree: {id}.jpg against copy.jpg, /f
        // against /u, `size` against 1. A test can thus tell which table a listed value comes
        // from.
        exec(
            fmt::format("INSERT INTO files (directory_path, file_name, full_path, file_size, "
                        "media_type) VALUES ('/f', '{0}.jpg', '/f/{0}.jpg', {1}, 'photo')",
                        id, size));
        // The row just inserted has the highest id, which links the upload to it.
        const std::string file_id = scalar("SELECT MAX(id) FROM files");
        exec(
            fmt::format("INSERT INTO uploads (id, target_id, file_id, file_name, file_path, "
                        "file_size, status, created_at, updated_at) VALUES ('{0}', '{1}', {2}, "
                        "'copy.jpg', '/u/{0}', 1, '{3}', '{4}', '{4}')",
                        id, target, file_id, status, created));
        return std::stoll(file_id);
    }

    // Many uploads at once, all with files: ids p0..p{n-1}.
    void add_many(int n, const std::string& status, const std::string& target = "t1") {
        // The recursive query counts from 0 to n - 1, so n must be at least 1: the first row is
        // produced even for 0. File names are the target followed by the index, such as t10.jpg,
        // and the later LIKE selects by that prefix, so call this once per target.
        exec(fmt::format(
            "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < {0}) "
            "INSERT INTO files (directory_path, file_name, full_path, file_size) SELECT '/m', "
            "'{2}' || i || '.jpg', '/m/{2}' || i || '.jpg', 10 FROM k",
            n, status, target));
        // The upload id is the file name without its extension. For t112.jpg and target t1, substr
        // starts at 3 and takes 8 - 2 - 4 = 2 characters, "12", which gives t112. Each row's
        // updated_at lies its file id in seconds in the past, so the rows have distinct times.
        exec(fmt::format(
            "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, "
            "status, updated_at) SELECT '{2}' || substr(file_name, length('{2}') + 1, "
            "length(file_name) - length('{2}') - 4), '{2}', id, file_name, full_path, 10, '{1}', "
            "datetime('now', '-' || id || ' seconds') FROM files WHERE directory_path = '/m' AND "
            "file_name LIKE '{2}%'",
            n, status, target));
    }

    // `params` is pasted in as raw JSON, so numbers beyond the usual ranges reach the command
    // unchanged. A failed call becomes an object with only an "error" key, which no expected page
    // matches.
    json page(const std::string& params) {
        auto a = invoke("query_uploads_paginated", R"({"params":)" + params + "}");
        if (!a || !a->ok) return json{{"error", a ? a->json : "no answer"}};
        return json::parse(a->json);
    }

    // Joins the ids in page order, so a single comparison checks both the selection and the
    // sorting.
    static std::string ids_of(const json& p) {
        std::string out;
        for (const auto& i : p["items"])
            out += (out.empty() ? "" : ",") + i["id"].get<std::string>();
        return out;
    }
};

TEST_F(UploadPages, DefaultPageGroupsPreparingFirstNewestNextDoneLast) {
    // The dates work against the grouping: the preparing upload is the oldest and the done one the
    // newest, so sorting by time alone would give the reverse of the first and last places. In the
    // middle group the newer failed upload precedes the pending one.
    add("done_new", "done", "2024-03-01 00:00:00");
    add("pend_old", "pending", "2024-01-01 00:00:00");
    add("fail_new", "failed", "2024-02-01 00:00:00");
    add("prep_old", "preparing", "2023-01-01 00:00:00");
    add_upload({.id = "nofile", .status = "pending"});  // no files row: never listed
    auto p = page("{}");
    EXPECT_EQ(ids_of(p), "prep_old,fail_new,pend_old,done_new");
    EXPECT_EQ(p["total"], 4);
    EXPECT_EQ(p["page"], 1);
    EXPECT_EQ(p["per_page"], 50);
    EXPECT_EQ(p["total_pages"], 1);

    struct Case {
        std::string params, ids;
    };
    // The groups hold under every sort, so the order shows in the middle pair. Lower-case "asc"
    // still gives newest first. Ordering by file_path puts pend_old first, which is the order by
    // age and not by path. The injected order_by falls back to the default order. Blanks around a
    // status in the list are ignored. Page 0 lists the same rows as page 1 would, and the huge
    // page number gives an empty page instead of wrapping round.
    const std::vector<Case> cases{
        {R"({"order_by":"file_name","order_dir":"ASC"})", "prep_old,fail_new,pend_old,done_new"},
        {R"({"order_by":"created_at","order_dir":"asc"})", "prep_old,fail_new,pend_old,done_new"},
        {R"({"order_by":"file_path","order_dir":"ASC"})", "prep_old,pend_old,fail_new,done_new"},
        {R"({"order_by":"u.id; DROP TABLE uploads"})", "prep_old,fail_new,pend_old,done_new"},
        {R"({"status":"pending, failed"})", "fail_new,pend_old"},
        {R"({"search":"_new"})", "fail_new,done_new"},
        {R"({"page":0,"per_page":2})", "prep_old,fail_new"},
        {R"({"page":2,"per_page":2})", "pend_old,done_new"},
        {R"({"page":9,"per_page":2})", ""},
        {R"({"page":18446744073709551615,"per_page":4000000000})", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ids_of(page(c.params)), c.ids) << c.params;
    // The page number is echoed as it was sent, although the rows are those of the first page.
    EXPECT_EQ(page(R"({"page":0,"per_page":2})")["page"], 0);
    // All five rows, the unlisted one included, are still there after the order_by that carried a
    // DROP TABLE.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploads"), "5");
}

TEST_F(UploadPages, PageCountsFollowPerPage) {
    add_many(101, "failed");
    auto p = page(R"({"per_page":50})");
    // 101 rows at 50 per page need 3 pages, because the division rounds up.
    EXPECT_EQ(p["total"], 101);
    EXPECT_EQ(p["total_pages"], 3);
    EXPECT_EQ(p["items"].size(), 50u);
    // A page size of 0 yields no items and 0 pages rather than a division by zero, while the total
    // is still counted.
    auto none = page(R"({"per_page":0})");
    EXPECT_EQ(none["items"], json::array());
    EXPECT_EQ(none["total"], 101);
    EXPECT_EQ(none["total_pages"], 0);
}

TEST_F(UploadPages, ItemsCarryTheFilesColumnsAndTheErrorsExplanation) {
    const auto file_id = add("a", "failed", "2024-01-01 00:00:00");
    exec("UPDATE uploads SET error = 'HTTP 404 TargetNotFound' WHERE id = 'a'");
    // The full text is compared, so key order and nulls count too. The name a.jpg, the path
    // /f/a.jpg and the size 100 come from the files row, not from the copy.jpg, /u/a and 1 stored
    // with the upload. Doubled braces are fmt's escape for single ones.
    EXPECT_EQ(
        call("query_uploads_paginated", R"({"params":{}})"),
        fmt::format(
            R"(ok {{"items":[{{"id":"a","file_id":{},"target_id":"t1","target_name":"Alvo t1","monitoring_id":null,"folder_name":null,"subfolder":null,"status":"failed","progress":0,"retries":0,"error":"HTTP 404 TargetNotFound","error_user_message":"Álbum ou evento não encontrado na Orvane. Sincronize os destinos e tente novamente.","error_kind":"target_not_found","discovered_at":null,"upload_started_at":null,"uploaded_at":null,"created_at":"2024-01-01 00:00:00","updated_at":"2024-01-01 00:00:00","file_name":"a.jpg","file_path":"/f/a.jpg","file_size":100,"file_mime":null,"media_type":"photo"}}],"total":1,"page":1,"per_page":50,"total_pages":1}})",
            file_id));

    struct Case {
        std::string error, kind, message;
    };
    // The first four kinds replace the error with an explanation for the user. The network,
    // s3_upload and unknown kinds hand the raw text through as the message.
    const std::vector<Case> cases{
        {"Operation not permitted (os error 1)", "operation_not_permitted",
         "O sistema operacional bloqueou o acesso do Orvane a este arquivo. Revise as permissões "
         "do arquivo ou da pasta monitorada e tente novamente."},
        {"Permission denied (os error 13)", "permission_denied",
         "Permissão de leitura negada para este arquivo. Revise as permissões do arquivo ou "
         "selecione a pasta novamente."},
        {"Arquivo não encontrado: /x", "local_file_missing",
         "Arquivo local não encontrado. Ele pode ter sido movido ou removido antes do upload."},
        {"S3 error: AccessDenied", "access_denied",
         "Sua inscrição neste álbum não está confirmada. Verifique no painel e libere o acesso "
         "antes de monitorar."},
        {"error sending request: reset", "network", "error sending request: reset"},
        {"presigned PUT 500", "s3_upload", "presigned PUT 500"},
        {"algo estranho", "unknown", "algo estranho"},
    };
    for (const auto& c : cases) {
        auto conn = pool().get();
        ASSERT_TRUE(conn);
        // Only the error text changes between the cases, so kind and message must be derived from
        // it when the page is read.
        auto s = db::Statement::prepare(*conn, "UPDATE uploads SET error = ?1 WHERE id = 'a'");
        ASSERT_TRUE(s);
        s->bind(1, c.error);
        ASSERT_TRUE(s->run());
        auto item = page("{}")["items"][0];
        EXPECT_EQ(item["error_kind"], c.kind) << c.error;
        EXPECT_EQ(item["error_user_message"], c.message) << c.error;
    }
}

TEST_F(UploadPages, CountersCoverEveryStatusAndSizesFromFiles) {
    // The sizes are powers of two, so each sum tells exactly which uploads went into it.
    add("p", "pending", "2024-01-01 00:00:00", "t1", 1);
    add("r", "preparing", "2024-01-01 00:00:00", "t1", 2);
    add("u", "uploading", "2024-01-01 00:00:00", "t1", 4);
    add("d", "done", "2024-01-01 00:00:00", "t1", 8);
    add("c", "cancelled", "2024-01-01 00:00:00", "t1", 16);
    add("x", "retrying", "2024-01-01 00:00:00", "t2", 32);
    add_upload({.id = "nofile", .target_id = "t2", .status = "pending"});
    // For t1 the total is 5 uploads and 31 bytes. Preparing counts with pending (2 uploads, 1 + 2
    // = 3 bytes), then come 4 for uploading, 8 for done and 16 for cancelled. The status filter
    // has no effect on these counters.
    EXPECT_EQ(call("get_uploads_stats", R"({"params":{"status":"done","target_id":"t1"}})"),
              "ok [5,2,1,1,1,31,3,4,8,16]");
    // With t2 included, retrying counts with uploading: 2 uploads and 4 + 32 = 36 bytes. The
    // upload without a files row is left out, so the total is 6 and not 7.
    EXPECT_EQ(call("get_uploads_stats", R"({"params":{}})"), "ok [6,2,2,1,1,63,3,36,8,16]");
    // Counts the targets other than the given one. Here that leaves t2, whose upload without a
    // files row does count as pending. For an unknown target nothing is excluded: p, r and nofile
    // are pending, u and x uploading.
    EXPECT_EQ(call("get_other_active_uploads_stats", R"({"targetId":"t1"})"),
              R"(ok {"pending":1,"uploading":1})");
    EXPECT_EQ(call("get_other_active_uploads_stats", R"({"targetId":"nobody"})"),
              R"(ok {"pending":3,"uploading":2})");
    // rfind with position 0 returns 0 only when the text starts with the prefix. A negative page
    // is refused while the arguments are read.
    EXPECT_EQ(call("get_uploads_stats", R"({"params":{"page":-1}})")
                  .rfind("err \"invalid args `params`", 0),
              0u);
}

// ---- bulk ----

TEST_F(UploadPages, RetryAndCancelByIdsLogOnePerExistingUpload) {
    add("f", "failed", "2024-01-01 00:00:00");
    add("d", "done", "2024-01-01 00:00:00");
    add("p", "pending", "2024-01-01 00:00:00");
    add("up", "uploading", "2024-01-01 00:00:00");
    // The count of 2 must survive the retry, while the error is cleared and the retryable flag
    // goes back to 1; together they read "pending2NULL1".
    exec("UPDATE uploads SET error = 'boom', retryable_error = 0, retries = 2 WHERE id = 'f'");
    LogCapture logs;
    // Only the failed upload is reset and counted. The done one is left as it is, and the unknown
    // id causes a log line instead of an error.
    EXPECT_EQ(call("retry_uploads_batch", R"({"uploadIds":["f","d","ghost"]})"), "ok 1");
    EXPECT_EQ(scalar("SELECT status || retries || ifnull(error, 'NULL') || retryable_error FROM "
                     "uploads WHERE id = 'f'"),
              "pending2NULL1");
    EXPECT_EQ(scalar("SELECT status FROM uploads WHERE id = 'd'"), "done");
    EXPECT_EQ(logs.with_message("Upload ghost não encontrado para log de retry").size(), 1u);

    // f is pending again after the retry above, so it can be cancelled along with p. The upload in
    // progress keeps its status and is not counted, hence 2.
    EXPECT_EQ(call("cancel_uploads_batch", R"({"uploadIds":["p","up","f"]})"), "ok 2");
    EXPECT_EQ(
        scalar("SELECT group_concat(id || ':' || status) FROM (SELECT * FROM uploads ORDER BY id)"),
        "d:done,f:cancelled,p:cancelled,up:uploading");

    // Each existing id gets a log row, even d and up, whose status did not change. Reading by
    // rowid shows that the rows follow the order of the ids in the two calls.
    EXPECT_EQ(query_rows("SELECT upload_id, event_type, message, level FROM logs "
                         "ORDER BY rowid"),
              (std::vector<std::string>{
                  "f|upload.retry|Upload retry (tentativa 2): copy.jpg|info",
                  "d|upload.retry|Upload retry (tentativa 0): copy.jpg|info",
                  "p|upload.cancelled|Upload cancelado (manual): copy.jpg|warning",
                  "up|upload.cancelled|Upload cancelado (manual): copy.jpg|warning",
                  "f|upload.cancelled|Upload cancelado (manual): copy.jpg|warning"}));
    EXPECT_EQ(call("cancel_uploads_batch", R"({"uploadIds":[]})"), "ok 0");
}

TEST_F(UploadPages, RetryByFilterTouchesOnlyFailedUploadsWithFiles) {
    add("f1", "failed", "2024-01-01 00:00:00");
    add("f2", "failed", "2024-01-01 00:00:00", "t2");
    add("c1", "cancelled", "2024-01-01 00:00:00");
    add_upload({.id = "nofile", .status = "failed"});
    // The status in the filter is not applied: failed uploads are retried and the cancelled one
    // stays. The target does narrow the choice, which spares f2, and the upload without a files
    // row is not touched.
    EXPECT_EQ(call("retry_failed_uploads", R"({"params":{"status":"cancelled","target_id":"t1"}})"),
              "ok 1");
    EXPECT_EQ(
        scalar("SELECT group_concat(id || ':' || status) FROM (SELECT * FROM uploads ORDER BY id)"),
        "c1:cancelled,f1:pending,f2:failed,nofile:failed");
}

TEST_F(UploadPages, RetryByTargetRespectsTheLimitAndTheRetryableFlag) {
    add_upload({.id = "r4", .status = "failed", .retries = 4});
    add_upload({.id = "r5", .status = "failed", .retries = 5});
    add_upload({.id = "fatal", .status = "failed", .retries = 0});
    add_upload({.id = "other", .target_id = "t2", .status = "failed", .retries = 0});
    exec("UPDATE uploads SET retryable_error = 0, error = 'x' WHERE id = 'fatal'");
    // A negative limit matches no upload, so nothing is retried.
    EXPECT_EQ(call("retry_failed_uploads_by_target", R"({"maxRetries":-3})"), "ok 0");
    // Without maxRetries the limit lies at 5: r4 with 4 retries passes and r5 with 5 does not.
    // Unlike the retry by filter, this one also takes uploads that have no files row.
    EXPECT_EQ(call("retry_failed_uploads_by_target", R"({"targetId":"t1"})"), "ok 1");
    // A null target means every target. With the limit at 10, r5 and the upload of t2 go back to
    // pending, while the one marked as not retryable is skipped in all three calls.
    EXPECT_EQ(call("retry_failed_uploads_by_target", R"({"targetId":null,"maxRetries":10})"),
              "ok 2");
    EXPECT_EQ(
        scalar("SELECT group_concat(id || ':' || status) FROM (SELECT * FROM uploads ORDER BY id)"),
        "fatal:failed,other:pending,r4:pending,r5:pending");
}

TEST_F(UploadPages, ClearFailedGoesInBatchesOf250WithPausesBetweenFullOnes) {
    add_many(600, "failed");
    add("keep", "done", "2024-01-01 00:00:00");
    // Paging parameters do not limit the deletion: all 600 failed uploads go, not one page of
    // them.
    EXPECT_EQ(call("clear_failed_uploads", R"({"params":{"page":3,"per_page":1}})"), "ok 600");
    // 600 rows are 250 + 250 + 100. A pause of 10 ms follows each of the two full batches and none
    // follows the last, partial one.
    EXPECT_EQ(sleeps_ms(), (std::vector<std::int64_t>{10, 10}));
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM uploads"), "keep");
}

TEST_F(UploadPages, ClearFailedByIdsInChunks) {
    add_many(250, "failed");
    add("done", "done", "2024-01-01 00:00:00");
    std::vector<std::string> ids;
    // Rebuilds the ids that add_many gave its rows, t10 to t1249.
    for (int i = 0; i < 250; ++i) ids.push_back(fmt::format("t1{}", i));
    EXPECT_EQ(call("clear_failed_uploads_batch", json{{"uploadIds", ids}}.dump()), "ok 250");
    EXPECT_EQ(sleeps_ms(), (std::vector<std::int64_t>{10}));
    // Naming an upload does not suffice to delete it: only failed ones are cleared, so the done
    // one survives as the single row counted at the end.
    EXPECT_EQ(call("clear_failed_uploads_batch", R"({"uploadIds":["done"]})"), "ok 0");
    EXPECT_EQ(call("clear_failed_uploads_batch", R"({"uploadIds":[]})"), "ok 0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploads"), "1");
}

TEST_F(UploadPages, BeforeSignInTheyAnswerTheDatabaseKind) {
    sign_out();
    const std::string no_db =
        R"(err {"Database":"Database não inicializado. Faça login primeiro."})";
    // Several bodies carry empty id lists, which answer "ok 0" once signed in. Here they must fail
    // too, so the database is needed before an empty list can count as nothing to do.
    for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
             {"query_uploads_paginated", R"({"params":{}})"},
             {"get_uploads_stats", R"({"params":{}})"},
             {"get_other_active_uploads_stats", R"({"targetId":"t1"})"},
             {"retry_failed_uploads", R"({"params":{}})"},
             {"retry_uploads_batch", R"({"uploadIds":[]})"},
             {"cancel_uploads_batch", R"({"uploadIds":[]})"},
             {"retry_failed_uploads_by_target", "{}"},
             {"clear_failed_uploads", R"({"params":{}})"},
             {"clear_failed_uploads_batch", R"({"uploadIds":[]})"}})
        EXPECT_EQ(call(name, body), no_db) << name;
}

}  // namespace
}  // namespace orvane::testing
