/*
 * Drives the sign-in, reset and path commands by name and checks their answers against the
 * process-wide pool, the ready flag and the files under the data folder. The slow tests hold a
 * bootstrap at a gate in its maintenance hook, so callers can time out, join or queue while it is
 * still running. Hooks must be installed before the first sign-in call. The gate must be released
 * before a test waits for the pool, and that wait polls because the bootstrap finishes on its own
 * time.
 */
#include <fmt/format.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "database/reset.hpp"
#include "interface/storage/database/init_flight.hpp"
#include "shared/async/clock.hpp"
#include "shared/paths.hpp"
#include "storage_fixture.hpp"
#include "support/eventually.hpp"

namespace orvane::storage_test {
namespace {

namespace fs = std::filesystem;

fs::path data_dir() {
    return *get_app_data_dir();
}

using orvane::testing::eventually;

// A call whose answer is collected later.
std::future<ipc::Answer> start_call(std::string name, std::string body) {
    // Installing comes before dispatch so that the name can be found. It runs on every call, so
    // repeated installs must be harmless.
    ipc::install_commands();
    // The answer callback can run after this function has returned, so it shares ownership of the
    // promise. It must run once only: a second set_value throws.
    auto promise = std::make_shared<std::promise<ipc::Answer>>();
    auto future = promise->get_future();
    ipc::dispatch_command(ipc::Request(std::move(name), std::move(body), [promise](ipc::Answer a) {
        promise->set_value(std::move(a));
    }));
    return future;
}

// Holds every bootstrap inside its maintenance step until released; records who signed in.
struct SlowBootstrap {
    // Guards users, which the bootstrap's hook fills while the test may be reading it.
    std::mutex mutex;
    std::vector<std::string> users;
    std::promise<void> gate;
    // A shared future lets several bootstraps wait on one gate. Once released it stays open, so a
    // queued bootstrap that starts later is not held again.
    std::shared_future<void> opened = gate.get_future().share();

    // The hooks capture this object, so it must outlive every bootstrap that runs with them.
    void install() {
        db::BootstrapHooks h;
        h.run_maintenance_cycle = [this]() -> std::expected<void, std::string> {
            opened.wait();
            return {};
        };
        // The user is reported after maintenance, so the list stays empty while the gate is shut
        // and then shows the order in which bootstraps got through.
        h.set_error_report_user = [this](std::string_view id, const std::optional<std::string>&,
                                         const std::optional<std::string>&) {
            std::lock_guard lock(mutex);
            users.emplace_back(id);
        };
        db::set_bootstrap_hooks(h);
    }
    void release() { gate.set_value(); }
    std::vector<std::string> signed_in() {
        std::lock_guard lock(mutex);
        return users;
    }
};

bool pool_is_for(const std::string& user) {
    // The user is read from the folder that holds the file: users/42/orvane.db gives 42. The pool
    // is tested before it is dereferenced, since there may be none yet.
    auto pool = db::get_db_pool();
    return db::is_db_ready() && pool && pool->path().parent_path().filename() == user;
}

using DatabaseCommands = StorageCommands;

TEST_F(DatabaseCommands, SignInOpensTheUsersFileAndAnswersItsPath) {
    const std::string expected = (data_dir() / "users" / "42" / "orvane.db").string();
    EXPECT_EQ(call("init_user_database", R"({"userId":"42","userName":"Ana","userEmail":null})"),
              "ok " + nlohmann::json(expected).dump());
    EXPECT_TRUE(db::is_db_ready());
    EXPECT_TRUE(expected.ends_with("users/42/orvane.db"));
    // One row for this version shows that the migrations ran on the new file and were recorded
    // once.
    EXPECT_EQ(testing::query_rows("SELECT count(*) FROM schema_migrations WHERE version = '2.6.2'"),
              std::vector<std::string>{"1"});
    // Another call for the same user opens it again and answers the same path.
    EXPECT_EQ(call("init_user_database", R"({"userId":"42"})"),
              "ok " + nlohmann::json(expected).dump());
}

TEST_F(DatabaseCommands, RefusesIdsThatAreNotOneFolderNameAndCreatesNothing) {
    struct Case {
        std::string id;
    };
    // The last id passes through two layers of escaping: the source holds four backslashes, the
    // JSON text two, and the decoded id one.
    for (const Case& c :
         {Case{"../x"}, Case{".."}, Case{"."}, Case{""}, Case{"a/b"}, Case{"a\\\\b"}}) {
        SCOPED_TRACE(c.id);
        const std::string answer = call("init_user_database", R"({"userId":")" + c.id + R"("})");
        EXPECT_TRUE(answer.starts_with("err \"ID de usuário inválido para o caminho do banco: '"))
            << answer;
        EXPECT_FALSE(db::is_db_ready());
    }
    // These are the places the ids would reach if simply joined to users: ../x gives x, a/b gives
    // users/a, and an empty id or a single dot gives users/orvane.db.
    EXPECT_FALSE(fs::exists(data_dir() / "x"));
    EXPECT_FALSE(fs::exists(data_dir() / "users" / "a"));
    EXPECT_FALSE(fs::exists(data_dir() / "users" / "orvane.db"));
    EXPECT_EQ(call("get_database_path", R"({"userId":"../x"})"),
              R"(err "ID de usuário inválido para o caminho do banco: '../x'")");
    // A missing userId is refused while the arguments are read, before the folder name check.
    EXPECT_EQ(call("init_user_database", R"({"userName":"Ana"})"),
              "err \"invalid args `userId` for command `init_user_database`: command "
              "init_user_database missing "
              "required key userId\"");
}

TEST_F(DatabaseCommands, ASlowBootstrapTimesOutAndStillOpensTheDatabase) {
    // With the manual clock in place the 75 second limit passes without a real wait, and the
    // requested sleeps can be read back.
    rt::ManualClock clock;
    rt::ScopedClock scoped(clock);
    SlowBootstrap slow;
    slow.install();

    EXPECT_EQ(
        call("init_user_database", R"({"userId":"42"})"),
        "err \"Timeout (75s) inicializando banco. Verifique se a pasta de dados não está em uma "
        "sincronização do OneDrive ou bloqueada pelo antivírus.\"");
    const auto sleeps = clock.sleeps();
    EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), std::chrono::seconds(75)), sleeps.end());
    // The timeout ends only the caller's wait. The bootstrap is still at the gate, so nothing is
    // open yet.
    EXPECT_FALSE(db::is_db_ready());

    slow.release();
    // The bootstrap completes although its caller has already been given an error.
    ASSERT_TRUE(eventually([] { return pool_is_for("42"); }));
    EXPECT_EQ(testing::query_rows("SELECT count(*) FROM schema_migrations WHERE version = '2.6.2'"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(call("get_database_path", R"({"userId":"42"})").substr(0, 3), "ok ");
}

TEST_F(DatabaseCommands, CallsDuringASlowBootstrapShareItOrQueueAndNeverDeleteFiles) {
    // A database with a row that a reset would lose.
    sign_in("42");
    testing::exec_sql("INSERT INTO preferences(key, value) VALUES ('keep', 'yes')");
    // Dropping the pool and the flag makes the next sign-in open the file again, while the row
    // stays on disk.
    db::clear_db_pool();
    db::set_db_ready(false);

    std::mutex deleted_mutex;
    std::vector<std::string> deleted;
    // The hook records each path and still deletes it. It refers to local variables, so it has to
    // be taken out before they go.
    db::testing::set_unlink_hook([&](const char* path) {
        std::lock_guard lock(deleted_mutex);
        deleted.emplace_back(path);
        return ::unlink(path);
    });

    {
        rt::ManualClock clock;
        rt::ScopedClock scoped(clock);
        SlowBootstrap slow;
        slow.install();
        const std::string timeout =
            "err " +
            nlohmann::json(ipc::storage::init_timeout_text(std::chrono::seconds(75))).dump();
        EXPECT_EQ(call("init_user_database", R"({"userId":"42"})"), timeout);
        EXPECT_EQ(call("init_user_database", R"({"userId":"42"})"),
                  timeout);  // joins the running one
        EXPECT_EQ(call("init_user_database", R"({"userId":"43"})"), timeout);  // queued behind it
        EXPECT_EQ(slow.signed_in(), std::vector<std::string>{});

        slow.release();
        // Waiting for zero waiters as well as for the pool makes sure no call is still pending
        // when the clock and the gate are destroyed.
        ASSERT_TRUE(eventually(
            [] { return pool_is_for("43") && ipc::storage::init_waiters_pending() == 0; }));
        // Three calls give two entries: the repeat for 42 shared the first bootstrap, and 43 ran
        // after it.
        EXPECT_EQ(slow.signed_in(), (std::vector<std::string>{"42", "43"}));
        {
            std::lock_guard lock(deleted_mutex);
            EXPECT_EQ(deleted, std::vector<std::string>{});
        }
        db::testing::set_unlink_hook(nullptr);
    }

    // The installed hooks still point at the gate object of the block above, so they are replaced
    // before the next sign-in runs a bootstrap.
    db::set_bootstrap_hooks({});
    sign_in("42");
    EXPECT_EQ(testing::query_rows("SELECT value FROM preferences WHERE key = 'keep'"),
              std::vector<std::string>{"yes"});
}

TEST_F(DatabaseCommands, ASecondCallForTheSameUserGetsTheFirstOnesAnswer) {
    SlowBootstrap slow;
    slow.install();
    auto first = start_call("init_user_database", R"({"userId":"42"})");
    auto second = start_call("init_user_database", R"({"userId":"42","userName":"Ana"})");
    // Both calls must be waiting before the release. Otherwise the first could finish early and
    // the second would start a bootstrap of its own.
    ASSERT_TRUE(eventually([] { return ipc::storage::init_waiters_pending() == 2; }));
    slow.release();
    const std::string expected =
        nlohmann::json((data_dir() / "users" / "42" / "orvane.db").string()).dump();
    // Asserting readiness first keeps get from blocking forever if an answer never comes.
    ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(first.get().json, expected);
    EXPECT_EQ(second.get().json, expected);
    EXPECT_EQ(slow.signed_in(), std::vector<std::string>{"42"});
}

TEST_F(DatabaseCommands, ResetDeletesTheFilesAndLeavesNoDatabaseOpen) {
    sign_in("42");
    const fs::path db_file = data_dir() / "users" / "42" / "orvane.db";
    ASSERT_TRUE(fs::exists(db_file));
    EXPECT_EQ(call("reset_database_command", R"({"userId":"42"})"),
              R"(ok "Banco de dados resetado com sucesso")");
    EXPECT_FALSE(fs::exists(db_file));
    // A write-ahead log belongs to the deleted database, so it must not stay behind for the next
    // one.
    EXPECT_FALSE(fs::exists(data_dir() / "users" / "42" / "orvane.db-wal"));
    EXPECT_FALSE(db::is_db_ready());
    EXPECT_EQ(db::get_db_pool().error(), db::kNotInitialized);
    EXPECT_EQ(
        call("reset_database_command", R"({"userId":"../x"})"),
        R"(err "Caminho do banco de dados inválido: ID de usuário inválido para o caminho do banco: '../x'")");
}

TEST_F(DatabaseCommands, DatabasePathReportsTheFilesAndTheirSizes) {
    EXPECT_EQ(
        call("get_database_path", "{}"),
        R"(ok {"path":null,"directory":null,"exists":false,"dir_exists":false,"size_bytes":0,"size_mb":0.0})");
    EXPECT_EQ(
        call("get_database_path", R"({"userId":null})"),
        R"(ok {"path":null,"directory":null,"exists":false,"dir_exists":false,"size_bytes":0,"size_mb":0.0})");
    // Without a user the query only reports, and does not even create the data folder.
    EXPECT_FALSE(fs::exists(data_dir()));

    const fs::path dir = data_dir() / "users" / "7";
    // Naming a user creates the folder but not the file, hence dir_exists true beside exists
    // false.
    EXPECT_EQ(
        call("get_database_path", R"({"userId":"7"})"),
        fmt::format(
            R"(ok {{"path":{},"directory":{},"exists":false,"dir_exists":true,"size_bytes":0,"size_mb":0.0}})",
            nlohmann::json((dir / "orvane.db").string()).dump(),
            nlohmann::json(dir.string()).dump()));
    EXPECT_TRUE(fs::is_directory(dir));

    // The size covers the database and its write-ahead log: 1048576 + 524288 = 1572864 bytes,
    // which is 1.5 MB at 1048576 bytes each. Each temporary stream closes at the end of its
    // statement, so the bytes are on disk before the query.
    std::ofstream(dir / "orvane.db", std::ios::binary) << std::string(1024 * 1024, 'x');
    std::ofstream(dir / "orvane.db-wal", std::ios::binary) << std::string(512 * 1024, 'w');
    EXPECT_EQ(
        call("get_database_path", R"({"userId":"7"})"),
        fmt::format(
            R"(ok {{"path":{},"directory":{},"exists":true,"dir_exists":true,"size_bytes":1572864,"size_mb":1.5}})",
            nlohmann::json((dir / "orvane.db").string()).dump(),
            nlohmann::json(dir.string()).dump()));
}

}  // namespace
}  // namespace orvane::storage_test
