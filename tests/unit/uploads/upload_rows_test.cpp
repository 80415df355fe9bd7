/*
 * Checks how rows of the uploads table become the values the program shows: list entries, queue
 * items and the fuller record fetched by id. The first test feeds raw error texts straight to the
 * explainer. The fixture adds a joined page query over the queue database, and its tests seed
 * rows, bend single columns with SQL and then read back either the mapped fields, the JSON text or
 * the exact error message. Absent rows, broken column types and a closed pool are told apart by
 * their results.
 */
#include <gtest/gtest.h>

#include "database/repositories/uploads/upload_rows.hpp"
#include "database/repositories/uploads/uploads_filter.hpp"
#include "modules/logging/business_log.hpp"
#include "queue_fixture.hpp"
#include "shared/records/writer.hpp"
#include "support/log_capture.hpp"

namespace orvane::testing {
namespace {

// Pairs raw error texts with the kind and the Portuguese message they are turned into. Matching
// ignores case for the target error, as the lower-case and upper-case rows share one result.
// Errors of the network, S3 and unknown kinds have no wording of their own, so the raw text must
// come back as the user message.
TEST(UploadErrorExplanation, KindAndUserText) {
    struct Case {
        const char* error;
        const char* kind;
        const char* user_message;  // nullptr: the error itself
    };
    const Case cases[] = {
        {"No such file or directory (os error 2)", "local_file_missing",
         "Arquivo local não encontrado. Ele pode ter sido movido ou removido antes do upload."},
        {"Arquivo não encontrado: /x.jpg", "local_file_missing",
         "Arquivo local não encontrado. Ele pode ter sido movido ou removido antes do upload."},
        {"erro: targetnotfound", "target_not_found",
         "Álbum ou evento não encontrado na Orvane. Sincronize os destinos e tente novamente."},
        {"TARGETNOTFOUND no servidor", "target_not_found",
         "Álbum ou evento não encontrado na Orvane. Sincronize os destinos e tente novamente."},
        {"AccessDenied", "access_denied",
         "Sua inscrição neste álbum não está confirmada. Verifique no painel e libere o acesso "
         "antes de "
         "monitorar."},
        {"Operation not permitted (os error 1)", "operation_not_permitted",
         "O sistema operacional bloqueou o acesso do Orvane a este arquivo. Revise as permissões "
         "do arquivo ou da "
         "pasta monitorada e tente novamente."},
        {"error sending request: connection refused", "network", nullptr},
        {"S3 RequestTimeout", "s3_upload", nullptr},
        {"algo estranho", "unknown", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const auto e = db::explain_upload_error(c.error);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.user_message, c.user_message ? c.user_message : c.error);
    }
}

class UploadRows : public QueueDb {
  protected:
    // Runs the shared column list over the joins it expects under the aliases u, f and t. The
    // INNER JOIN leaves out uploads without a file row, while the LEFT JOIN keeps those without a
    // target. Ordering by id lets the tests address rows by position, and a read error is handed
    // back unchanged.
    std::expected<std::vector<db::UploadListItem>, std::string> page() {
        auto conn = pool().get();
        EXPECT_TRUE(conn);
        auto s = db::Statement::prepare(
            *conn, fmt::format("SELECT {} FROM uploads u INNER JOIN files f ON u.file_id = "
                               "f.id LEFT JOIN targets t ON u.target_id = t.id ORDER BY u.id",
                               db::kUploadListColumns));
        EXPECT_TRUE(s) << s.error();
        return db::collect_upload_list_rows(*s);
    }
};

TEST_F(UploadRows, PageRowTakesFileFactsAndExplainsTheError) {
    const auto file_id = add_file("real.jpg", "photo");
    // The upload's own name differs from the file's name on purpose: the page must answer
    // real.jpg, so the file row wins over the copy kept in the upload.
    add_upload({.id = "u1", .status = "failed", .file_id = file_id, .file_name = "copy.jpg"});
    exec("UPDATE uploads SET error = 'No such file or directory (os error 2)' WHERE id = 'u1'");
    const auto other = add_file("b.jpg", "video");
    add_upload({.id = "u2", .file_id = other});

    auto rows = page();
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 2u);
    const auto& a = (*rows)[0];
    EXPECT_EQ(a.file_name, "real.jpg");
    EXPECT_EQ(a.file_path, "/photos/real.jpg");
    EXPECT_EQ(a.target_name, "Alvo t1");
    EXPECT_EQ(a.error, "No such file or directory (os error 2)");
    EXPECT_EQ(a.error_kind, "local_file_missing");
    EXPECT_EQ(
        a.error_user_message,
        "Arquivo local não encontrado. Ele pode ter sido movido ou removido antes do upload.");

    // u2 has no error, so all three error fields must be written as null rather than left out or
    // explained as unknown.
    std::string json = records::to_json_text((*rows)[1]);
    EXPECT_NE(json.find(R"("error":null,"error_user_message":null,"error_kind":null,)"),
              std::string::npos)
        << json;
    // Searching backwards from position 0 can match only at the start, so this pins id and file_id
    // as the first two fields.
    EXPECT_EQ(json.rfind(R"({"id":"u2","file_id":)", 0), 0u) << json;
    // The closing brace in the searched text pins media_type as the last field of the object.
    EXPECT_NE(json.find(R"("file_mime":null,"media_type":"video"})"), std::string::npos) << json;
}

TEST_F(UploadRows, OddFileNameDoesNotFailThePage) {
    // The byte e9 followed by a plain letter is not valid UTF-8. The row must keep the bytes as
    // stored, while the JSON text carries the replacement character ef bf bd in their place, so
    // one odd name cannot spoil the whole page.
    const auto file_id = add_file("f\xe9rias.jpg", "photo");
    add_upload({.id = "u1", .file_id = file_id});
    auto rows = page();
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].file_name, "f\xe9rias.jpg");
    const std::string json = records::to_json_text(*rows);
    EXPECT_NE(json.find("\"file_name\":\"f\xef\xbf\xbdrias.jpg\""), std::string::npos) << json;
}

TEST_F(UploadRows, WrongTypesFailTheRead) {
    const auto file_id = add_file("a.jpg", "photo");
    add_upload({.id = "u1", .file_id = file_id});
    struct Case {
        const char* change;
        const char* error;
    };
    // 5000000000 is an integer to SQLite but exceeds what 32 bits hold, so it fails on range
    // rather than on type. SQLite keeps 'muitas' as text, since it cannot be converted to a
    // number. The indexes are places in the selected column list, so reordering that list changes
    // these messages.
    const Case cases[] = {
        {"UPDATE uploads SET retries = 5000000000", "Integer 5000000000 out of range at index 9"},
        {"UPDATE uploads SET retries = 'muitas'",
         "Invalid column type Text at index: 9, name: retries"},
        {"UPDATE uploads SET error = x'00ff'",
         "Invalid column type Blob at index: 10, name: error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        // Both columns are reset first, or the text left in retries by the second case would still
        // be there when the third one expects the complaint about error.
        exec("UPDATE uploads SET retries = 0, error = NULL");
        exec(c.change);
        auto rows = page();
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error(), c.error);
    }
}

TEST_F(UploadRows, QueueItemByIdWithAndWithoutTarget) {
    add_upload({.id = "u1", .folder_id = 5, .media_type = std::nullopt});
    // Foreign keys are switched off around the update because 'gone' names no target row. The
    // reads below then have no target to take a name or type from and must fall back to "Álbum"
    // and "album".
    exec(
        "PRAGMA foreign_keys = OFF; UPDATE uploads SET target_id = 'gone' WHERE id = 'u1'; PRAGMA "
        "foreign_keys = ON;");
    auto item = db::get_queue_item_by_id("u1");
    ASSERT_TRUE(item) << item.error();
    ASSERT_TRUE(item->has_value());
    EXPECT_EQ((*item)->target_name, "Álbum");
    EXPECT_EQ((*item)->target_type, "album");
    EXPECT_EQ((*item)->folder_id, 5);
    // The queue item leaves a missing media type empty, whereas the record read by
    // get_upload_by_id further down answers "photo" for the same row.
    EXPECT_EQ((*item)->media_type, std::nullopt);
    EXPECT_EQ((*item)->status, "pending");

    exec("UPDATE uploads SET checksum = 'c1', error = 'x', retries = 2 WHERE id = 'u1'");
    auto ctx = db::get_upload_by_id("u1");
    ASSERT_TRUE(ctx) << ctx.error();
    ASSERT_TRUE(ctx->has_value());
    EXPECT_EQ((*ctx)->upload_id, "u1");
    EXPECT_EQ((*ctx)->media_type, "photo");
    EXPECT_EQ((*ctx)->target_name, "Álbum");
    EXPECT_EQ((*ctx)->folder_id, 5);
    EXPECT_EQ((*ctx)->checksum, "c1");
    EXPECT_EQ((*ctx)->error, "x");
    EXPECT_EQ((*ctx)->retries, 2);
    EXPECT_EQ((*ctx)->error_code, std::nullopt);
    EXPECT_EQ((*ctx)->duration_ms, std::nullopt);
    // An unknown id is a successful call holding an empty optional; an error is kept for reads
    // that really fail.
    auto no_ctx = db::get_upload_by_id("nope");
    ASSERT_TRUE(no_ctx);
    EXPECT_FALSE(no_ctx->has_value());

    auto missing = db::get_queue_item_by_id("nope");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());

    LogCapture logs;
    db::warn_upload_not_found("nope", "log de retry");
    auto ev = logs.with_message("Upload nope não encontrado para log de retry");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].level, log::Level::Warn);
    EXPECT_EQ(ev[0].target, "app::modules::logging::service");

    // The text stays text in file_size, so the read fails on its type. The index differs from the
    // page's because this query has its own column list.
    exec("UPDATE uploads SET file_size = 'x' WHERE id = 'u1'");
    auto bad = db::get_queue_item_by_id("u1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              "Erro ao buscar upload: Invalid column type Text at index: 10, name: file_size");

    // The fixture's own handle and the shared pool are both let go, so the next lookup finds no
    // pool. This comes last because the test has no database afterwards.
    pool_.reset();
    db::clear_db_pool();
    auto closed = db::get_queue_item_by_id("u1");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(),
              "Erro ao obter pool: Database não inicializado. Faça login primeiro.");
}

}  // namespace
}  // namespace orvane::testing
