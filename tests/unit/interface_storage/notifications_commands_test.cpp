/*
 * Runs the notification commands against a signed-in user's database and checks both their answers
 * and the rows they leave. Most tests insert rows with fixed ids and times through add(), so order
 * and age are known in advance; the last one lets a real notification manager produce them.
 * Several tests also count notifications_fts, the table behind the search, because deletes have to
 * keep it in step with notifications. The batch window commands are tried twice, first with
 * accessors over a local variable and then with a registered manager.
 */
#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "database/sqlite.hpp"
#include "http/user_work.hpp"
#include "interface/storage/notifications/batch_window.hpp"
#include "modules/notifications/notification_manager.hpp"
#include "shared/async/clock.hpp"
#include "storage_fixture.hpp"
#include "support/fake_app.hpp"
#include "support/eventually.hpp"

namespace orvane::storage_test {
namespace {

class NotificationCommands : public StorageCommands {
  protected:
    void SetUp() override {
        // The order matters: the base class empties the pool, signing in opens the user's
        // database, and only then can the target that add() refers to by default be inserted.
        StorageCommands::SetUp();
        sign_in();
        testing::exec_sql(
            "INSERT INTO targets(id, type, name) VALUES ('t1', 'album', 'Casamento')");
    }
    void TearDown() override {
        // The accessors set by the batch window test capture a local variable by reference, so
        // they must be gone before another test runs.
        ipc::storage::set_notification_window_access({});
        StorageCommands::TearDown();
    }

    // A row as the notification manager stores a flushed batch.
    static void add(const std::string& id, const std::string& type, const std::string& title,
                    const std::string& file, const std::string& created_at,
                    const char* target = "t1") {
        // The JSON library keeps object members sorted by key, so the stored text runs count,
        // files, message, preview, target_name, title, whatever the order here. The listing test
        // compares that text exactly.
        nlohmann::json data = {
            {"title", title},
            {"message", "1 arquivo"},
            {"files", {{{"name", file}, {"size", 10}, {"path", "/fotos/" + file}}}},
            {"count", 1},
            {"preview", {file}},
            {"target_name", "Casamento"}};
        auto pool = db::get_db_pool();
        auto conn = pool->get();
        auto st = db::Statement::prepare(
            *conn,
            "INSERT INTO notifications (id, type, target_id, data, created_at)\n"
            "VALUES (?1, ?2, ?3, ?4, ?5)");
        // A failed ASSERT only returns from this helper, and the calling test goes on.
        ASSERT_TRUE(st.has_value()) << st.error();
        st->bind(1, id).bind(2, type).bind(4, data.dump()).bind(5, created_at);
        // A parameter left unbound is NULL in SQLite, so a null target stores a notification
        // without one.
        if (target) st->bind(3, target);
        ASSERT_TRUE(st->run().has_value());
    }

    // Turns a list answer into its ids in order, each followed by a space, such as "n3 n1 "; an
    // empty list gives "". An error answer comes back unchanged, so a failed comparison shows the
    // error text.
    static std::string ids(const std::string& answer) {
        if (!answer.starts_with("ok ")) return answer;
        std::string out;
        for (const auto& n : nlohmann::json::parse(answer.substr(3)))
            out += n["id"].get<std::string>() + " ";
        return out;
    }
};

TEST_F(NotificationCommands, ListsNewestFirstWithReadMarks) {
    add("n1", "completed", "Upload concluído", "praia.jpg", "2024-05-10 10:00:00");
    // This row has no target, and the listing must still include it.
    add("n2", "error", "Falha no upload", "festa.mp4", "2024-05-10 11:00:00", nullptr);
    add("n3", "duplicate", "Arquivo duplicado", "bolo.jpg", "2024-05-10 12:00:00");

    // The data member is a string holding JSON, not a nested object, which is why its quotes are
    // escaped. Columns without a value appear as null instead of being left out.
    EXPECT_EQ(
        call("get_notifications", R"({"limit":1})"),
        R"(ok [{"id":"n3","type":"duplicate","data":"{\"count\":1,\"files\":[{\"name\":\"bolo.jpg\",\"path\":\"/fotos/bolo.jpg\",\"size\":10}],)"
        R"(\"message\":\"1 arquivo\",\"preview\":[\"bolo.jpg\"],\"target_name\":\"Casamento\",\"title\":\"Arquivo duplicado\"}",)"
        R"("target_id":"t1","upload_id":null,"notifiable_type":null,"notifiable_id":null,"read_at":null,"created_at":"2024-05-10 12:00:00"}])");
    EXPECT_EQ(ids(call("get_notifications")), "n3 n2 n1 ");
    // A limit of zero is taken literally and gives no rows; it does not mean the default.
    EXPECT_EQ(call("get_notifications", R"({"limit":0})"), "ok []");
    EXPECT_EQ(call("get_unread_count"), "ok 3");

    EXPECT_EQ(call("mark_notification_as_read", R"({"id":"n2"})"), "ok null");
    // An unknown id is not an error and changes nothing: the count falls from 3 to 2 because of n2
    // alone.
    EXPECT_EQ(call("mark_notification_as_read", R"({"id":"desconhecida"})"), "ok null");
    EXPECT_EQ(call("get_unread_count"), "ok 2");
    EXPECT_EQ(ids(call("get_notifications", R"({"onlyUnread":true})")), "n3 n1 ");
    EXPECT_EQ(testing::query_rows("SELECT read_at IS NOT NULL FROM notifications WHERE id = 'n2'"),
              std::vector<std::string>{"1"});

    EXPECT_EQ(call("mark_all_notifications_as_read"), "ok null");
    EXPECT_EQ(call("get_unread_count"), "ok 0");
    EXPECT_EQ(call("get_notifications", R"({"onlyUnread":true})"), "ok []");
    // The limit is read as an unsigned number, so a negative one is refused while the arguments
    // are decoded.
    EXPECT_EQ(call("get_notifications", R"({"limit":-1})"),
              "err \"invalid args `limit` for command `get_notifications`: invalid value: integer "
              "`-1`, expected u64\"");
}

TEST_F(NotificationCommands, SearchUsesTheFullTextSyntax) {
    add("n1", "completed", "Upload concluído", "praia.jpg", "2024-05-10 10:00:00");
    add("n2", "error", "Falha no upload", "festa.mp4", "2024-05-10 11:00:00");
    add("n3", "completed", "Upload concluído", "praia2.jpg", "2024-05-10 12:00:00");
    struct Case {
        std::string body;
        std::string expected;
    };
    // Words are split at punctuation, so "praia.jpg" is indexed as praia and jpg. The quoted
    // phrase "praia jpg" therefore finds n1 but not n3, whose word is praia2, while the prefix
    // praia* finds both. "casamento" matches all three through the target name, and "title:"
    // limits a word to one column. With a limit of 1, the best ranked row is the one kept.
    const Case cases[] = {
        {R"({"query":"upload"})", "n3 n1 n2 "},  // the longer text ranks lower
        {R"({"query":"concluído"})", "n3 n1 "},  // equal ranks: newer first
        {R"({"query":"falha"})", "n2 "},         {R"({"query":"casamento"})", "n3 n1 n2 "},
        {R"({"query":"festa"})", "n2 "},  // a file name's word
        {R"({"query":"praia*"})", "n3 n1 "},     {R"({"query":"upload NOT falha"})", "n3 n1 "},
        {R"({"query":"title:falha"})", "n2 "},   {R"({"query":"upload","limit":1})", "n3 "},
        {R"({"query":"\"praia jpg\""})", "n1 "}, {R"({"query":"nada"})", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ids(call("search_notifications", c.body)), c.expected) << c.body;
    // An unquoted dot is not valid in an FTS5 query, and SQLite's message is passed on in the
    // answer. The quoted phrase above is the form that works for file names.
    EXPECT_EQ(call("search_notifications", R"({"query":"foto.jpg"})"),
              R"(err "Erro ao coletar resultados FTS5: fts5: syntax error near \".\"")");
    EXPECT_EQ(call("search_notifications", "{}"),
              "err \"invalid args `query` for command `search_notifications`: command "
              "search_notifications missing "
              "required key query\"");
}

TEST_F(NotificationCommands, ClearEmptiesBothTablesAndCleanupGoesByAge) {
    add("old", "completed", "Antiga", "a.jpg", "2000-01-01 00:00:00");
    // The empty time is only a placeholder; the update below sets it to ten days ago.
    add("mid", "completed", "Media", "b.jpg", "");
    // The row "now" is dated an hour ahead so that even a cutoff of zero days leaves it in place.
    testing::exec_sql(
        "UPDATE notifications SET created_at = datetime('now', '-10 days') WHERE id = 'mid';"
        "INSERT INTO notifications (id, type, data, created_at) VALUES ('now', 'completed', '{}', "
        "datetime('now', '+1 hour'))");
    // Without an argument the default age applies: it removes the row from 2000 but keeps the one
    // that is ten days old. Eleven days still keeps that row, and zero days removes it.
    EXPECT_EQ(call("cleanup_old_notifications"), "ok 1");
    EXPECT_EQ(call("cleanup_old_notifications", R"({"days":11})"), "ok 0");
    EXPECT_EQ(call("cleanup_old_notifications", R"({"days":0})"), "ok 1");
    EXPECT_EQ(ids(call("get_notifications")), "now ");
    // One search row is left for the one notification left, so cleanup removes from both tables.
    EXPECT_EQ(testing::query_rows("SELECT count(*) FROM notifications_fts"),
              std::vector<std::string>{"1"});

    add("n1", "completed", "Upload", "c.jpg", "2024-05-10 10:00:00");
    EXPECT_EQ(call("clear_all_notifications"), "ok null");
    EXPECT_EQ(testing::query_rows("SELECT (SELECT count(*) FROM notifications), (SELECT count(*) "
                                  "FROM notifications_fts)"),
              std::vector<std::string>{"0|0"});
}

TEST_F(NotificationCommands, ClearingIsOneTransaction) {
    add("n1", "completed", "Upload", "c.jpg", "2024-05-10 10:00:00");
    // A notification that another row still points at cannot go; the search rows must stay too.
    testing::exec_sql(
        "CREATE TABLE keeper (n TEXT REFERENCES notifications(id)); INSERT INTO keeper VALUES "
        "('n1')");
    // The foreign key error has to undo the whole clear. If the search rows were deleted and
    // committed separately, the counts below would read "1|0".
    EXPECT_EQ(call("clear_all_notifications"),
              R"(err "Erro ao limpar notificações: FOREIGN KEY constraint failed")");
    EXPECT_EQ(testing::query_rows("SELECT (SELECT count(*) FROM notifications), (SELECT count(*) "
                                  "FROM notifications_fts)"),
              std::vector<std::string>{"1|1"});
    // The search must still find the row, which a bare count of the index would not prove.
    EXPECT_EQ(ids(call("search_notifications", R"({"query":"upload"})")), "n1 ");
}

TEST_F(NotificationCommands, BatchWindowIsClampedIntoTheManager) {
    // Takes the place of the manager's setting, so the test can see exactly which value the setter
    // was given.
    std::atomic<std::uint64_t> window{30};
    ipc::storage::set_notification_window_access(
        {[&]() -> std::optional<std::uint64_t> { return window.load(); },
         [&](std::uint64_t secs) {
             window = secs;
             return true;
         }});
    struct Case {
        std::string sent;
        std::string answer;
    };
    // Values are held to the range 5 to 300, and the answer is the value stored, not the one sent:
    // 1 becomes 5 and 1000 becomes 300. Both limits are themselves accepted. The case of 45 must
    // stay last, because the checks after the loop expect it to be the current value.
    for (const Case& c : {Case{"1", "ok 5"}, Case{"1000", "ok 300"}, Case{"5", "ok 5"},
                          Case{"300", "ok 300"}, Case{"45", "ok 45"}})
        EXPECT_EQ(
            call("set_notification_batch_window_secs", R"({"batchWindowSecs":)" + c.sent + "}"),
            c.answer)
            << c.sent;
    EXPECT_EQ(call("get_notification_batch_window_secs"), "ok 45");
    EXPECT_EQ(window.load(), 45u);
    // A negative number is refused during decoding and is not raised to 5.
    EXPECT_EQ(call("set_notification_batch_window_secs", R"({"batchWindowSecs":-1})"),
              "err \"invalid args `batchWindowSecs` for command "
              "`set_notification_batch_window_secs`: invalid value: "
              "integer `-1`, expected u64\"");
}

TEST_F(NotificationCommands, WorkOnTheRowsTheNotificationManagerMakes) {
    auto manager = std::make_shared<notifications::NotificationManager>(
        std::make_shared<testing::FakeApp>(), nullptr);
    // Registers the manager for the whole process; enqueue_notification and the window commands
    // take no manager argument and find it this way.
    notifications::set_notification_manager(manager);
    {
        // Batch windows end at once.
        rt::ManualClock clock;
        // The clock is declared before the object that installs it, so it is destroyed after it.
        rt::ScopedClock scoped(clock);
        // Reported as the signed-in user's background work is.
        const rt::ContextScope as_user(http::current_user_work());
        // The three reports differ in type, and each is expected to end up as a row of its own.
        notifications::enqueue_notification("completed", "/fotos/praia.jpg", "praia.jpg", 10, "t1",
                                            std::nullopt);
        notifications::enqueue_notification("error", "/fotos/festa.mp4", "festa.mp4", 20, "t1",
                                            "disco cheio");
        notifications::enqueue_notification("duplicate", "/fotos/bolo.jpg", "bolo.jpg", 30, "t1",
                                            std::nullopt);
        // The rows are written in the background, so the test polls for them. The result of the
        // wait is not used; the assertion after the block decides and shows the actual count.
        orvane::testing::eventually([] { return testing::query_rows("SELECT count(*) FROM notifications")[0] == "3"; });
    }
    ASSERT_EQ(testing::query_rows("SELECT count(*) FROM notifications"),
              std::vector<std::string>{"3"});

    EXPECT_EQ(call("get_unread_count"), "ok 3");
    const auto rows = nlohmann::json::parse(call("get_notifications").substr(3));
    ASSERT_EQ(rows.size(), 3u);
    // The manager chooses the ids, so the error row is recognised by its type and its id is kept
    // for the searches below.
    std::string error_id;
    for (const auto& r : rows) {
        EXPECT_EQ(r["target_id"], "t1");
        EXPECT_TRUE(r["data"].is_string());
        if (r["type"] == "error") error_id = r["id"];
    }
    EXPECT_EQ(ids(call("search_notifications", R"({"query":"festa"})")), error_id + " ");
    EXPECT_EQ(ids(call("search_notifications", R"({"query":"cheio"})")),
              error_id + " ");  // the error details
    // Only the length is compared, so the order of the matches does not matter. With ids of equal
    // length n, three matches give 3 * (n + 1) characters, the extra one being the space that
    // ids() adds.
    EXPECT_EQ(ids(call("search_notifications", R"({"query":"casamento"})")).size(),
              3 * (error_id.size() + 1));
    EXPECT_EQ(call("search_notifications", R"({"query":"praia.jpg"})"),
              R"(err "Erro ao coletar resultados FTS5: fts5: syntax error near \".\"")");

    EXPECT_EQ(call("mark_notification_as_read", R"({"id":")" + error_id + R"("})"), "ok null");
    EXPECT_EQ(call("get_unread_count"), "ok 2");
    EXPECT_EQ(call("mark_all_notifications_as_read"), "ok null");
    EXPECT_EQ(call("get_unread_count"), "ok 0");
    // The rows were made moments ago, so the default age removes none of them.
    EXPECT_EQ(call("cleanup_old_notifications"), "ok 0");
    EXPECT_EQ(call("clear_all_notifications"), "ok null");
    EXPECT_EQ(testing::query_rows("SELECT (SELECT count(*) FROM notifications), (SELECT count(*) "
                                  "FROM notifications_fts)"),
              std::vector<std::string>{"0|0"});

    // The batch window commands reach the same manager.
    EXPECT_EQ(call("get_notification_batch_window_secs"), "ok 30");
    EXPECT_EQ(call("set_notification_batch_window_secs", R"({"batchWindowSecs":1})"), "ok 5");
    // Reading the manager directly shows that the limited value was stored there and not merely
    // returned.
    EXPECT_EQ(manager->get_batch_window_secs(), 5u);
    EXPECT_EQ(call("set_notification_batch_window_secs", R"({"batchWindowSecs":1000})"), "ok 300");
    EXPECT_EQ(call("get_notification_batch_window_secs"), "ok 300");
    // TearDown does not undo the registration, so it is removed here before the next test.
    notifications::set_notification_manager(nullptr);
}

}  // namespace
}  // namespace orvane::storage_test
