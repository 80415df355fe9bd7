/*
 * Exercises the deletion of a user's database files, from the whole reset down to the retry loop
 * for a single file. A reset does a checkpoint, closes the pool, waits, and then deletes the
 * journal companions and last the main file. The tests steer it through two process-wide seams: an
 * unlink hook that records or fakes deletions, and a manual clock that records the waits. Captured
 * log lines serve as evidence of the order of steps, so their texts are part of what is checked.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "database/reset.hpp"
#include "db_fixture.hpp"
#include "shared/async/clock.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace orvane::db::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ResetTest : public DbTest {
  protected:
    void TearDown() override {
        // Test hooks capture locals by reference, so the hook must be gone before another test can
        // trigger it.
        db::testing::set_unlink_hook(nullptr);
        DbTest::TearDown();
    }
    // Must be declared before the scoped object that refers to it: members are destroyed in
    // reverse order, so the clock outlives its use.
    rt::ManualClock clock_;
    rt::ScopedClock scoped_{clock_};
};

// Keeps the messages of one target at info level, in order of logging, so warnings and lines from
// other modules cannot disturb an exact comparison.
std::vector<std::string> info_lines(const orvane::testing::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& e : logs.events())
        if (e.target == "app::database::management" && e.level == log::Level::Info)
            out.push_back(e.message);
    return out;
}

TEST_F(ResetTest, DeletesTheThreeFilesInOrderAndEmptiesTheSlot) {
    const fs::path path = user_path();
    // Another task still holds a copy, so the journal companions are still there.
    DbPool held = open_pool();
    {
        // The inner block gives the connection back before the reset starts, while the pool copy
        // in held stays alive.
        auto c = held.get();
        ASSERT_TRUE(exec(*c, "CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
    }
    // Raised first so that the later check for false proves that the reset lowered it.
    set_db_ready(true);
    std::vector<std::string> order;
    // Notes the file name and then really deletes, passing on the result and errno of unlink, so
    // the reset behaves as it would without the hook.
    db::testing::set_unlink_hook([&](const char* p) {
        order.push_back(fs::path(p).filename().string());
        return ::unlink(p);
    });
    orvane::testing::LogCapture logs;
    auto r = reset_database("u1");
    ASSERT_TRUE(r) << r.error().to_string();

    // With the main file last, a stop halfway leaves the main file in place and not a journal
    // companion on its own.
    EXPECT_EQ(order, (std::vector<std::string>{"orvane.db-wal", "orvane.db-shm", "orvane.db"}));
    EXPECT_FALSE(get_db_pool());
    EXPECT_FALSE(is_db_ready());
    EXPECT_TRUE(fs::is_directory(path.parent_path())) << "the user's folder stays";
    EXPECT_TRUE(fs::is_empty(path.parent_path()));
    EXPECT_EQ(info_lines(logs),
              (std::vector<std::string>{
                  "🔄 [reset_database] Resetando banco para user_id: u1",
                  "   Caminho do banco: " + path.string(),
                  "   Fazendo checkpoint WAL...",
                  "   ✅ Checkpoint concluído",
                  "   Fechando pool de conexões...",
                  "   ✅ Pool fechado",
                  "   Aguardando SQLite finalizar operações...",
                  "   ✅ Deletado: orvane.db-wal (tentativa 1)",
                  "   ✅ Deletado: orvane.db-shm (tentativa 1)",
                  "   ✅ Deletado: orvane.db (tentativa 1)",
                  "   ✅ 3 arquivo(s) deletado(s)",
                  "   ✅ Banco resetado completamente (arquivos deletados)",
                  "   ℹ️  Próxima inicialização do banco criará um SQLite vazio.",
              }));
    // One wait of 200 ms falls between closing the pool and the first deletion; files deleted at
    // the first attempt add no waits.
    EXPECT_EQ(clock_.sleeps(), std::vector<rt::Clock::Duration>{
                                   std::chrono::duration_cast<rt::Clock::Duration>(200ms)});
}

TEST_F(ResetTest, NothingToDeleteStillSucceedsWithoutCheckpoint) {
    orvane::testing::LogCapture logs;
    ASSERT_TRUE(reset_database("u1"));
    const auto lines = info_lines(logs);
    // No pool was opened in this test, so there is no connection on which a checkpoint could run.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "   ✅ Checkpoint concluído"), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "   ℹ️ Nenhum arquivo de banco encontrado para deletar"),
              1);
}

TEST_F(ResetTest, OnlyMainFileCountsOne) {
    const fs::path path = user_path();
    // The helper takes a path relative to the sandbox, hence the conversion. An empty file is
    // enough, because deletion does not look at the content.
    orvane::testing::write_file(fs::relative(path, orvane::testing::sandbox()), "");
    orvane::testing::LogCapture logs;
    ASSERT_TRUE(reset_database("u1"));
    const auto lines = info_lines(logs);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "   ✅ 1 arquivo(s) deletado(s)"), 1);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(ResetTest, NonHeldFailureOnShmStopsBeforeTheMainFile) {
    const fs::path path = user_path();
    { DbPool pool = open_pool(); }
    ASSERT_TRUE(fs::exists(path));
    // A folder in the companion's place: unlink refuses it, and that is no other handle.
    clear_db_pool();
    std::error_code ec;
    // replace_extension changes its object in place, so each call works on a copy of path. It
    // turns orvane.db into orvane.db-shm. The error code overload keeps the removal from throwing.
    fs::remove(fs::path(path).replace_extension("db-shm"), ec);
    fs::create_directory(fs::path(path).replace_extension("db-shm"));
    // A file inside makes the folder non-empty, so its survival also shows that nothing below the
    // folder was removed.
    orvane::testing::write_file(fs::relative(fs::path(path).replace_extension("db-shm") / "keep",
                                             orvane::testing::sandbox()),
                                "x");

    auto r = reset_database("u1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DatabaseError::Kind::FileSystem);
    // Error 21 is EISDIR, which Linux returns when unlink is called on a folder. It is not retried
    // like a busy file.
    EXPECT_EQ(
        r.error().to_string(),
        "Erro no sistema de arquivos: Erro ao deletar orvane.db-shm: Is a directory (os error 21)");
    EXPECT_TRUE(fs::exists(path)) << "orvane.db is not tried";
    EXPECT_TRUE(fs::exists(fs::path(path).replace_extension("db-shm") / "keep"))
        << "never a recursive delete";
}

TEST_F(ResetTest, HeldFileIsWaitedForThenDeleted) {
    const fs::path file = orvane::testing::write_file("held/orvane.db", "x");
    int calls = 0;
    db::testing::set_unlink_hook([&](const char* p) {
        // Calls 1 and 2 fail as busy without touching the file; call 3 performs the real deletion.
        if (++calls < 3) {
            errno = EBUSY;
            return -1;
        }
        return ::unlink(p);
    });
    orvane::testing::LogCapture logs;
    auto r = delete_file_with_retry(file, "orvane.db");
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    auto warns =
        logs.with_message("[Database] - delete bloqueado por handle externo, tentando novamente");
    ASSERT_EQ(warns.size(), 2u);
    // The wait doubles after each failure: 500 ms before attempt 2, then 1000 ms before attempt 3,
    // which is the second warning.
    EXPECT_EQ(log::value_text(warns[1].field("delay_ms")->value), "1000");
    EXPECT_EQ(log::value_text(warns[1].field("max_attempts")->value), "7");
    EXPECT_EQ(logs.with_message("   ✅ Deletado: orvane.db (tentativa 3)").size(), 1u);
    EXPECT_EQ(clock_.sleeps(), (std::vector<rt::Clock::Duration>{
                                   std::chrono::duration_cast<rt::Clock::Duration>(500ms),
                                   std::chrono::duration_cast<rt::Clock::Duration>(1000ms)}));
}

TEST_F(ResetTest, FileHeldThroughAllAttemptsFails) {
    const fs::path file = orvane::testing::write_file("held/orvane.db", "x");
    db::testing::set_unlink_hook([](const char*) {
        errno = EACCES;
        return -1;
    });
    auto r = delete_file_with_retry(file, "orvane.db");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Erro ao deletar orvane.db: Permission denied (os error 13)");
    // Seven attempts have six waits between them, since no wait follows the last failure. EACCES
    // is retried here just as EBUSY is above.
    EXPECT_EQ(clock_.sleeps().size(), 6u);
    EXPECT_TRUE(fs::exists(file));
    // The hook is still set to fail with EACCES, so success with false shows that a missing file
    // is recognised before any unlink.
    auto missing = delete_file_with_retry(file.parent_path() / "none", "x");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

// A user id of two dots would lead out of the user's own folder, so it is refused while the path
// is built. Only the start of the message is compared.
TEST_F(ResetTest, BadUserIdIsAnInvalidPath) {
    auto r = reset_database("..");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DatabaseError::Kind::InvalidPath);
    EXPECT_TRUE(r.error().to_string().starts_with("Caminho do banco de dados inválido: "))
        << r.error().to_string();
}

TEST(DatabaseErrorText, EachKindShowsItsTemplate) {
    using K = DatabaseError::Kind;
    const std::pair<K, const char*> cases[] = {
        {K::FileSystem, "Erro no sistema de arquivos: m"},
        {K::PoolClose, "Erro ao fechar pool de conexões: m"},
        {K::DatabaseInit, "Erro ao inicializar banco de dados: m"},
        {K::TableCreation, "Erro ao criar tabelas: m"},
        {K::InvalidPath, "Caminho do banco de dados inválido: m"},
    };
    // The extra parentheses keep the comma inside the braces from splitting the macro arguments.
    for (const auto& [kind, text] : cases) EXPECT_EQ((DatabaseError{kind, "m"}.to_string()), text);
}

}  // namespace
}  // namespace orvane::db::test
