// The queue commands through the dispatcher: entries, maintenance, listing, counters, clearing
// and recovery, against a real user database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "unit/interface_upload/upload_fixture.hpp"

namespace orvane::testing {
namespace {

using nlohmann::json;

// Error body expected from the commands that report the missing database in the common form. The
// tests put "err " in front of it, the way call() marks a failed answer. Commands that wrap the
// sentence in a text of their own spell out their expectation instead.
const std::string kNoDb = R"({"Internal":"Database não inicializado. Faça login primeiro."})";

// Builds one queue entry as a caller sends it. The id also gives the file name and path, so
// item("a") points at /p/a.jpg. Zero progress and retries keep the row within the table's CHECK
// rules, so a test that wants a rejected row changes or erases just one key.
json item(const std::string& id, const std::string& target = "t1",
          const std::string& status = "pending") {
    // Each inner pair starts with a string, so nlohmann::json reads the braces as an object and
    // not as an array of arrays.
    return {{"id", id},
            {"target_id", target},
            {"target_name", "Alvo"},
            {"target_type", "album"},
            {"file_name", id + ".jpg"},
            {"file_path", "/p/" + id + ".jpg"},
            {"file_size", 10},
            {"status", status},
            {"progress", 0},
            {"retries", 0}};
}

// Wraps the entries in the argument object of the batch command. The list is converted to a JSON
// array before it goes in, so an empty list still sends "items" as an array with nothing in it.
std::string items_body(std::initializer_list<json> list) {
    return json{{"items", json(list)}}.dump();
}

// Adds nothing to the fixture and only groups the tests. They compare whole answer texts, "ok " or
// "err " followed by JSON, and then read the table to see what was really stored.
class QueueCommands : public UploadCommands {};

// ---- entries ----

TEST_F(QueueCommands, BatchCountsEveryItemItRanIncludingIgnoredOnes) {
    json broken = item("c");
    broken["progress"] = 101;  // a CHECK failure is ignored like a duplicate
    // Four entries go in and two rows come out. The answer counts the entries processed, not the
    // rows inserted, so the second a and the broken c are included in the 4.
    EXPECT_EQ(call("add_queue_items_batch", items_body({item("a"), item("a"), item("b"), broken})),
              "ok 4");
    // The inner select sorts first, so group_concat joins the ids in a fixed order.
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM (SELECT id FROM uploads ORDER BY id)"), "a,b");
    EXPECT_EQ(call("add_queue_items_batch", items_body({})), "ok 0");
}

// Unlike a duplicate or a CHECK failure, a foreign key failure is not ignored. It ends the batch
// with an error and undoes what the batch had already inserted.
TEST_F(QueueCommands, BatchWithAnUnknownTargetKeepsNothing) {
    EXPECT_EQ(call("add_queue_items_batch", items_body({item("a"), item("b", "ghost"), item("c")})),
              R"(err {"Database":"Erro ao inserir item: FOREIGN KEY constraint failed"})");
    // Entry a was valid and came before the failing b, so a count of 0 shows that the batch is
    // stored as a whole or not at all.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploads"), "0");
}

TEST_F(QueueCommands, BatchStoresTheSentColumnsAndDropsTheOthers) {
    // The optional keys show how the two insert paths differ. The batch keeps discovered_at and
    // folder_id but leaves out error, uploaded_at, monitoring_id and subfolder, while the single
    // insert further down does store error and uploaded_at.
    json full = item("a");
    full["error"] = "boom";
    full["uploaded_at"] = "2024-01-01 00:00:00";
    full["discovered_at"] = "2024-02-02T00:00:00Z";
    full["folder_id"] = 7;
    full["monitoring_id"] = 3;
    full["subfolder"] = "x";
    EXPECT_EQ(call("add_queue_items_batch", items_body({full})), "ok 1");
    // In SQL, joining text with NULL gives NULL, so each column expected to be empty goes through
    // ifnull. Without it one empty column would blank the whole result. The discovered_at text
    // comes back exactly as sent, with its T and Z.
    EXPECT_EQ(scalar("SELECT ifnull(error,'NULL') || '|' || ifnull(uploaded_at,'NULL') || '|' || "
                     "discovered_at || '|' || folder_id || '|' || ifnull(monitoring_id,'NULL') || "
                     "'|' || ifnull(subfolder,'NULL') FROM uploads"),
              "NULL|NULL|2024-02-02T00:00:00Z|7|NULL|NULL");

    json single = item("b");
    single["error"] = "boom";
    single["uploaded_at"] = "2024-01-01 00:00:00";
    EXPECT_EQ(call("add_queue_item", json{{"item", single}}.dump()), "ok null");
    EXPECT_EQ(scalar("SELECT error || '|' || uploaded_at FROM uploads WHERE id = 'b'"),
              "boom|2024-01-01 00:00:00");
}

TEST_F(QueueCommands, SingleInsertRefusesDuplicatesAndBrokenRows) {
    ASSERT_EQ(call("add_queue_item", json{{"item", item("a")}}.dump()), "ok null");
    // The duplicate that a batch skips silently is an error here, and the database's own message
    // is passed on with the name of the violated rule.
    EXPECT_EQ(call("add_queue_item", json{{"item", item("a")}}.dump()),
              R"(err {"Database":"Erro ao inserir item: UNIQUE constraint failed: uploads.id"})");
    json broken = item("b");
    broken["retries"] = -1;
    EXPECT_EQ(call("add_queue_item", json{{"item", broken}}.dump()),
              R"(err {"Database":"Erro ao inserir item: CHECK constraint failed: retries >= 0"})");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploads"), "1");
}

TEST_F(QueueCommands, AnItemWithoutItsTargetTypeRejectsTheWholeCall) {
    json bad = item("b");
    bad.erase("target_type");
    // The good entry a stands before the bad one. Arguments are read in full before anything is
    // inserted, so a is not stored either.
    const std::string answer = call("add_queue_items_batch", items_body({item("a"), bad}));
    // rfind with position 0 matches only at the start of the text, and a result of 0 means "starts
    // with". Whatever follows the missing field's name is left open.
    EXPECT_EQ(answer.rfind(
                  "err \"invalid args `items` for command `add_queue_items_batch`: missing field "
                  "`target_type`",
                  0),
              0u)
        << answer;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploads"), "0");
}

// Without a signed-in user there is no database, and each command must say so in its own error
// shape. The bodies carry complete arguments, so a missing argument cannot be the cause of the
// failure.
TEST_F(QueueCommands, BeforeSignInEveryCommandAnswersItsOwnForm) {
    sign_out();
    struct Case {
        std::string name, body, expected;
    };
    // Three commands differ from the rest. get_upload_stats puts its own prefix inside the
    // Database error, and the two recovery commands answer with a bare string instead of an
    // object.
    const std::vector<Case> cases{
        {"add_queue_items_batch", R"({"items":[]})", "err " + kNoDb},
        {"add_queue_item", json{{"item", item("a")}}.dump(), "err " + kNoDb},
        {"retry_queue_item", R"({"id":"a"})", "err " + kNoDb},
        {"update_queue_item_status", R"({"id":"a","status":"done","progress":1})", "err " + kNoDb},
        {"delete_queue_item", R"({"id":"a"})", "err " + kNoDb},
        {"get_queue_items", "{}", "err " + kNoDb},
        {"get_queue_stats", "{}", "err " + kNoDb},
        {"get_upload_stats", "{}",
         R"(err {"Database":"Erro ao coletar estatísticas: Database não inicializado. Faça login primeiro."})"},
        {"clear_target_queue", R"({"targetId":"t1"})", "err " + kNoDb},
        {"clear_pending_items", R"({"targetId":"t1"})", "err " + kNoDb},
        {"clear_done_queue_items", "{}", "err " + kNoDb},
        {"clear_completed_and_failed", R"({"targetId":"t1"})", "err " + kNoDb},
        {"force_recover_all_uploads", "{}",
         R"(err "Erro na recuperação forçada: Database não inicializado. Faça login primeiro.")"},
        {"recover_stalled_uploads", "{}",
         R"(err "Erro ao recuperar uploads: Database não inicializado. Faça login primeiro.")"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.name, c.body), c.expected) << c.name;
}

// ---- maintenance ----

TEST_F(QueueCommands, RetryResetsTheRowWithTheFilesSizeNow) {
    // The file on disk has 1200 bytes while the row below says 1000, so the test can tell whether
    // retry measures the file again or trusts the stored size.
    const auto path = write_file("photos/a.jpg", std::string(1200, 'x'));
    add_upload({.id = "a",
                .status = "done",
                .file_size = 1000,
                .file_path = path.string(),
                .retries = 3,
                .progress = 100});
    // Gives both error columns values that differ from a fresh row, so that their reset can be
    // seen.
    exec("UPDATE uploads SET error = 'x', retryable_error = 0 WHERE id = 'a'");
    LogCapture logs;
    EXPECT_EQ(call("retry_queue_item", R"({"id":"a"})"), "ok null");
    // Read the expected text in pieces: status pending, retries 0, progress 0, then size 1200,
    // then no error and retryable_error back at 1. Even a row that was done returns to the queue.
    EXPECT_EQ(scalar("SELECT status || retries || progress || '|' || file_size || '|' || "
                     "ifnull(error,'NULL') || retryable_error FROM uploads"),
              "pending00|1200|NULL1");
    auto warned = logs.with_message("Tamanho do arquivo mudou");
    // This has to be an ASSERT, because the next lines index the first record and would read past
    // an empty result.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(log::value_text(warned[0].field("old_size")->value), "1000");
    EXPECT_EQ(log::value_text(warned[0].field("new_size")->value), "1200");

    logs.clear();
    // The first retry stored 1200, so the second finds the same size on disk and has no change to
    // warn about.
    EXPECT_EQ(call("retry_queue_item", R"({"id":"a"})"), "ok null");
    EXPECT_TRUE(logs.with_message("Tamanho do arquivo mudou").empty());
}

TEST_F(QueueCommands, RetryOfAMissingRowOrFileIsNotFoundAndChangesNothing) {
    // The row exists but its file does not. Retry must find the file before it resets anything, so
    // status and retries keep their values.
    add_upload({.id = "a", .status = "failed", .file_path = "/nowhere/a.jpg", .retries = 2});
    EXPECT_EQ(call("retry_queue_item", R"({"id":"a"})"),
              R"(err {"NotFound":"Arquivo não encontrado: /nowhere/a.jpg"})");
    EXPECT_EQ(scalar("SELECT status || retries FROM uploads"), "failed2");
    // For an unknown id the answer has the same NotFound kind, but it carries the database's "no
    // rows" text instead of a path.
    EXPECT_EQ(call("retry_queue_item", R"({"id":"zz"})"),
              R"(err {"NotFound":"Item não encontrado: Query returned no rows"})");
}

TEST_F(QueueCommands, StatusUpdateFollowsTheStoreRules) {
    add_upload({.id = "a", .status = "done", .progress = 100});
    add_upload({.id = "b", .status = "pending"});
    // A done row is final for this command. The late "uploading" update is answered with ok, yet
    // status and progress stay at done and 100, so a caller can't tell from the answer that
    // nothing changed.
    EXPECT_EQ(call("update_queue_item_status", R"({"id":"a","status":"uploading","progress":5})"),
              "ok null");
    EXPECT_EQ(scalar("SELECT status || progress FROM uploads WHERE id = 'a'"), "done100");
    EXPECT_EQ(call("update_queue_item_status",
                   R"({"id":"b","status":"failed","progress":3,"error":"HTTP 404"})"),
              "ok null");
    // The text splits into failed, 3, "HTTP 404" and 0. The error text decides retryable_error:
    // this one marks the row as not worth retrying.
    EXPECT_EQ(
        scalar("SELECT status || progress || error || retryable_error FROM uploads WHERE id = 'b'"),
        "failed3HTTP 4040");
    // A failure sent without an error clears the old text and also sets retryable_error back to 1,
    // so nothing of the earlier 404 is left behind.
    EXPECT_EQ(call("update_queue_item_status", R"({"id":"b","status":"failed","progress":3})"),
              "ok null");
    EXPECT_EQ(scalar("SELECT ifnull(error,'NULL') || retryable_error FROM uploads WHERE id = 'b'"),
              "NULL1");
    // 150 is a valid integer for the command, so it gets as far as the table, and the CHECK on
    // progress refuses it.
    EXPECT_EQ(
        call("update_queue_item_status", R"({"id":"b","status":"done","progress":150})"),
        R"(err {"Database":"Erro ao atualizar status: CHECK constraint failed: progress >= 0 AND progress <= 100"})");
    // A fraction fails earlier, while the arguments are read, and so gives an "invalid args" text
    // and not a Database error.
    EXPECT_EQ(call("update_queue_item_status", R"({"id":"b","status":"done","progress":1.5})")
                  .rfind("err \"invalid args `progress` for command `update_queue_item_status`", 0),
              0u);
}

TEST_F(QueueCommands, DeleteRemovesOneRowAndIgnoresUnknownIds) {
    add_upload({.id = "a"});
    add_upload({.id = "b"});
    EXPECT_EQ(call("delete_queue_item", R"({"id":"a"})"), "ok null");
    // Deleting an id that isn't there is a success, so a repeated delete does no harm.
    EXPECT_EQ(call("delete_queue_item", R"({"id":"zz"})"), "ok null");
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM uploads"), "b");
}

// ---- listing ----

class QueueListing : public UploadCommands {
  protected:
    // The base SetUp has to run first, because the inserts need its database and the target rows
    // they refer to. The rows are inserted in an order unlike the expected listing, so a missing
    // sort would show.
    void SetUp() override {
        UploadCommands::SetUp();
        // id: status, discovered_at, size, name
        const char* rows[][5] = {
            {"done1", "done", "2024-01-01", "5", "b_x.jpg"},
            {"prep1", "preparing", "2024-01-01", "5", "a.jpg"},
            {"pend2", "pending", "2024-01-03", "1", "c.jpg"},
            {"pend1", "pending", "2024-01-02", "9", "axb.jpg"},
            {"pend0", "pending", nullptr, "3", "d.jpg"},
            {"fail1", "failed", "2024-01-01", "5", "a_b.jpg"},
            {"canc1", "cancelled", "2024-01-01", "5", "e.jpg"},
            {"retr1", "retrying", "2024-01-01", "5", "f.jpg"},
            {"upl1", "uploading", "2024-01-01", "5", "g.jpg"},
        };
        // The size goes in without quotes as a number. The date brings its own quotes, so that a
        // missing one can become the keyword NULL and not the text 'NULL'.
        for (auto& r : rows)
            exec(fmt::format(
                "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, "
                "status, discovered_at) VALUES ('{}', 't1', '{}', '/p/{}', {}, '{}', {})",
                r[0], r[4], r[4], r[3], r[1], r[2] ? fmt::format("'{}'", r[2]) : "NULL"));
        // The only row of t2. It must stay out of the listings for t1 and appear when no target is
        // given.
        add_upload({.id = "other", .target_id = "t2", .status = "uploading"});
    }

    // Reduces a listing to its ids joined by commas, so that order and content are compared in one
    // string. A failed or absent answer becomes readable text, which shows up in the comparison
    // instead of breaking the JSON parse.
    std::string ids(const std::string& body) {
        auto a = invoke("get_queue_items", body);
        if (!a || !a->ok) return a ? "err " + a->json : "<no answer>";
        std::string out;
        for (const auto& e : json::parse(a->json))
            out += (out.empty() ? "" : ",") + e["id"].get<std::string>();
        return out;
    }
};

// Status comes first, in the order pending, uploading, retrying, failed, cancelled, done, with
// preparing at the end. Within a status the default is discovered_at ascending, and SQLite sorts
// NULL lowest, so pend0 leads. A chosen column works inside the status groups: by size descending,
// 9, 3, 1 gives pend1, pend0, pend2. A lower-case "desc" does not reverse the order, and an
// orderBy that is not a known column falls back to the default.
TEST_F(QueueListing, OrdersByStatusUrgencyThenTheChosenColumn) {
    struct Case {
        std::string body, expected;
    };
    // A status with commas is a list whose parts are trimmed, so "pending, failed" finds both,
    // while a single "pending " is compared as it stands and finds nothing. Search works like SQL
    // LIKE, where the underscore matches any one character, so a_b also finds axb.jpg. A limit of
    // 0 gives no rows. A limit of -1 means no limit, and a negative offset counts as 0. A null
    // targetId lists all targets.
    const std::vector<Case> cases{
        {R"({"targetId":"t1"})", "pend0,pend1,pend2,upl1,retr1,fail1,canc1,done1,prep1"},
        {R"({"targetId":"t1","orderBy":"file_size","orderDir":"DESC","status":"pending"})",
         "pend1,pend0,pend2"},
        {R"({"targetId":"t1","orderBy":"file_name","status":"pending"})", "pend1,pend2,pend0"},
        {R"({"targetId":"t1","status":"pending","orderDir":"desc"})", "pend0,pend1,pend2"},
        {R"({"targetId":"t1","status":"pending","orderBy":"created_at","orderDir":"DESC"})",
         "pend2,pend1,pend0"},
        {R"({"targetId":"t1","orderBy":"file_name; DROP TABLE uploads","status":"pending"})",
         "pend0,pend1,pend2"},
        {R"({"status":"pending, failed","targetId":"t1"})", "pend0,pend1,pend2,fail1"},
        {R"({"status":"pending "})", ""},
        {R"({"status":"pending,","targetId":"t1"})", "pend0,pend1,pend2"},
        {R"({"status":""})", ""},
        {R"({"targetId":""})", ""},
        {R"({"targetId":"t1","search":"a_b"})", "pend1,fail1"},
        {R"({"targetId":"t1","search":"","limit":2,"offset":1})", "pend1,pend2"},
        {R"({"limit":0})", ""},
        {R"({"targetId":"t1","limit":-1,"offset":-5})",
         "pend0,pend1,pend2,upl1,retr1,fail1,canc1,done1,prep1"},
        {R"({"targetId":null,"status":"uploading"})", "other,upl1"},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(c.body), c.expected) << c.body;
    // Nine rows for t1 and one for t2 are still there, so the orderBy text with a DROP in it was
    // not run as SQL.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploads"), "10");
}

TEST_F(QueueListing, AnswersWholeEntriesAndNamesAMissingTarget) {
    auto conn = pool().get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(db::exec(*conn,
                         "PRAGMA foreign_keys=OFF; INSERT INTO uploads (id, target_id, "
                         "file_name, file_path, file_size, status, folder_id, checksum) "
                         "VALUES ('lost', 'gone', 'z.jpg', '/z.jpg', 4, 'failed', 9, 'ab'); "
                         "PRAGMA foreign_keys=ON;"));
    // Without a target row the name and type fall back to "Álbum" and "album", and the entry is
    // still listed. Columns with no value appear as null and are not left out.
    EXPECT_EQ(
        call("get_queue_items", R"({"targetId":"gone"})"),
        R"(ok [{"id":"lost","target_id":"gone","target_name":"Álbum","target_type":"album","file_id":null,"folder_id":9,"folder_name":null,"subfolder":null,"file_name":"z.jpg","file_path":"/z.jpg","file_size":4,"file_mime":null,"file_extension":null,"media_type":null,"checksum":"ab","status":"failed","progress":0,"retries":0,"error":null,"discovered_at":null,"upload_started_at":null,"uploaded_at":null,"monitoring_id":null}])");
    EXPECT_EQ(call("get_queue_items", R"({"status":3})").rfind("err \"invalid args `status`", 0),
              0u);
}

// ---- counters ----

TEST_F(QueueCommands, CountsByStatusGroupAndByOrigin) {
    const char* statuses[] = {"pending", "preparing", "uploading", "retrying",
                              "done",    "failed",    "cancelled"};
    int n = 0;
    // The ids follow the array, u0 for pending up to u6 for cancelled, so u5 is the failed row
    // that gets a monitoring below.
    for (const char* s : statuses)
        add_upload({.id = fmt::format("u{}", n++), .status = s, .file_size = 100});
    add_upload({.id = "x", .target_id = "t2", .status = "done", .file_size = 7});
    // The first row of the empty table gets id 1, which the next statement relies on.
    exec("INSERT INTO monitorings (target_id, root_path, status) VALUES ('t2', '/r', 'active')");
    // An upload with a monitoring_id counts as sync, one without as manual. This moves one done
    // row and one failed row to sync.
    exec("UPDATE uploads SET monitoring_id = 1 WHERE id IN ('x', 'u5')");

    // Seven statuses fold into four counters: pending includes preparing, uploading includes
    // retrying, and failed includes cancelled. With done that makes 2 + 2 + 1 + 2 = 7 rows of 100
    // bytes.
    EXPECT_EQ(call("get_queue_stats", R"({"targetId":"t1"})"),
              R"(ok {"total":7,"pending":2,"uploading":2,"done":1,"failed":2,"total_size":700})");
    EXPECT_EQ(call("get_queue_stats", R"({"targetId":null})"),
              R"(ok {"total":8,"pending":2,"uploading":2,"done":2,"failed":2,"total_size":707})");
    // An SQL SUM over no rows is NULL, but the answer must still hold plain zeros.
    EXPECT_EQ(call("get_queue_stats", R"({"targetId":"t3"})"),
              R"(ok {"total":0,"pending":0,"uploading":0,"done":0,"failed":0,"total_size":0})");
    // Manual holds u0 to u4 and u6. The cancelled u6 is in the total but not in failed, unlike in
    // the queue counters above.
    EXPECT_EQ(
        call("get_upload_stats"),
        R"(ok {"manual":{"total":6,"successful":1,"failed":0},"sync":{"total":2,"successful":1,"failed":1}})");
}

TEST_F(QueueCommands, OriginCountsOfAFailingStatementAreZeroWhileQueueStatsFail) {
    exec("DROP TABLE uploads");
    // Each origin count stands alone: one that cannot run counts 0.
    EXPECT_EQ(call("get_upload_stats"),
              R"(ok {"manual":{"total":0,"successful":0,"failed":0},"sync":{"total":0,"successful":0,"failed":0}})");
    // The same missing table is an error here, so an empty queue and an unreadable one can be told
    // apart.
    EXPECT_EQ(call("get_queue_stats"),
              R"(err {"Database":"Erro ao obter stats: no such table: uploads"})");
}

// ---- clearing ----

TEST_F(QueueCommands, ClearingDeletesExactlyItsRows) {
    const char* statuses[] = {"pending", "preparing", "uploading", "retrying",
                              "done",    "failed",    "cancelled"};
    // Both targets get one row of every status, so each count below shows exactly which statuses a
    // command touches.
    for (const char* t : {"t1", "t2"})
        for (const char* s : statuses)
            add_upload({.id = fmt::format("{}_{}", t, s), .target_id = t, .status = s});
    auto left = [&](const char* t) {
        return scalar(
            fmt::format("SELECT group_concat(status) FROM (SELECT status FROM uploads WHERE "
                        "target_id = '{}' ORDER BY status)",
                        t));
    };
    // Only "pending" itself goes. The preparing row stays, although the counters group the two
    // together.
    EXPECT_EQ(call("clear_pending_items", R"({"targetId":"t1"})"), "ok 1");
    // Removes done and failed. The cancelled row stays, as the remaining list shows.
    EXPECT_EQ(call("clear_completed_and_failed", R"({"targetId":"t1"})"), "ok 2");
    EXPECT_EQ(left("t1"), "cancelled,preparing,retrying,uploading");
    // This command takes no target and covers all of them. The done row of t1 is already gone, so
    // only the one of t2 is left to count.
    EXPECT_EQ(call("clear_done_queue_items"), "ok 1");
    EXPECT_EQ(left("t2"), "cancelled,failed,pending,preparing,retrying,uploading");
    LogCapture logs;
    // Deletes whatever t2 still has, rows in uploading included, and therefore logs a warning-like
    // line first.
    EXPECT_EQ(call("clear_target_queue", R"({"targetId":"t2"})"), "ok 6");
    EXPECT_EQ(logs.with_message("Limpando TODOS os itens do target").size(), 1u);
    EXPECT_EQ(call("clear_target_queue", R"({"targetId":"t3"})"), "ok 0");
    // A forgotten targetId is refused and not read as "all targets".
    EXPECT_EQ(
        call("clear_pending_items", "{}"),
        R"(err "invalid args `targetId` for command `clear_pending_items`: command clear_pending_items missing required key targetId")");
}

TEST_F(QueueCommands, ClearCompletedWaitsOutALockTwice) {
    add_upload({.id = "d", .status = "done"});
    add_upload({.id = "f", .status = "failed"});
    // Turns off the waiting below the command, so that a held lock reaches the command's own retry
    // loop at once.
    no_busy_wait();
    hold_write_lock();
    // Lets the lock go at the second sleep. Attempt 1 fails and sleeps 50 ms, attempt 2 fails and
    // sleeps 100 ms, and attempt 3 finds the database free.
    ActingClock releasing(clock_, 2, [this] { release_lock(); });
    rt::set_app_clock(&releasing);
    LogCapture logs;
    EXPECT_EQ(call("clear_completed_and_failed", R"({"targetId":"t1"})"), "ok 2");
    // The application clock points at a local object, so the fixture's clock must be back in place
    // before that object is destroyed.
    rt::set_app_clock(&clock_);
    EXPECT_EQ(logs.with_message("Database locked - tentando novamente...").size(), 2u);
    auto ok = logs.with_message("Operação bem-sucedida após retry");
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(log::value_text(ok[0].field("attempt")->value), "3");
    EXPECT_EQ(sleeps_ms(), (std::vector<std::int64_t>{50, 100}));
}

TEST_F(QueueCommands, ClearCompletedGivesUpAfterFiveLockedAttempts) {
    add_upload({.id = "d", .status = "done"});
    no_busy_wait();
    hold_write_lock();
    LogCapture logs;
    EXPECT_EQ(call("clear_completed_and_failed", R"({"targetId":"t1"})"),
              R"(err {"Database":"Erro ao limpar queue após 5 tentativas: database is locked"})");
    // Five attempts have only four pauses between them, each twice as long as the one before. The
    // last failure is returned at once, without another log line or sleep.
    EXPECT_EQ(logs.with_message("Database locked - tentando novamente...").size(), 4u);
    EXPECT_EQ(sleeps_ms(), (std::vector<std::int64_t>{50, 100, 200, 400}));
    // The count is taken after the lock is gone and shows that the failed attempts deleted
    // nothing.
    release_lock();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM uploads"), "1");
}

// ---- recovery ----

TEST_F(QueueCommands, RecoveryCommandsAnswerTheirSentences) {
    // With nothing to do both commands succeed, but one names a count of 0 while the other has a
    // separate sentence.
    EXPECT_EQ(call("force_recover_all_uploads"),
              R"(ok "Forçado: 0 uploads voltaram para pending")");
    EXPECT_EQ(call("recover_stalled_uploads"), R"(ok "Nenhum upload travado encontrado")");

    // An SQL expression and not a timestamp, so the age is measured by the database's own clock.
    const std::string five_min_ago = "datetime('now', '-5 minutes')";
    add_upload({.id = "small",
                .status = "uploading",
                .file_size = 500000,
                .retries = 1,
                .updated_at = five_min_ago,
                .upload_started_at = five_min_ago});
    // Started at the same moment as the small file but a hundred times larger. The time an upload
    // may take grows with its size, so five minutes is too long for the small one and not for this
    // one.
    add_upload({.id = "big",
                .status = "uploading",
                .file_size = 50000000,
                .updated_at = five_min_ago,
                .upload_started_at = five_min_ago});
    // Without a start time there is nothing to measure, and the row is recovered whatever its
    // size.
    add_upload({.id = "nostart", .status = "uploading", .file_size = 50000000});
    EXPECT_EQ(call("recover_stalled_uploads"), R"(ok "Recuperados 2 uploads travados")");
    // Each recovery adds one to retries: small goes from 1 to 2 and nostart from 0 to 1, while big
    // is untouched.
    EXPECT_EQ(
        scalar("SELECT group_concat(id || ':' || status || retries) FROM (SELECT * FROM uploads "
               "ORDER BY id)"),
        "big:uploading0,nostart:pending1,small:pending2");
    // The forced variant ignores age and size. Only big is still uploading, so the count is 1, and
    // the two rows already back in pending are not touched again.
    EXPECT_EQ(call("force_recover_all_uploads"),
              R"(ok "Forçado: 1 uploads voltaram para pending")");
    EXPECT_EQ(scalar("SELECT error || retries FROM uploads WHERE id = 'big'"),
              "Recuperação forçada1");
}

}  // namespace
}  // namespace orvane::testing
