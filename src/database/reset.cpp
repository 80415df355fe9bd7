/*
 * Removes a user's SQLite database from disk in a fixed sequence: resolve the path, checkpoint,
 * retire the pool, wait briefly, delete the files. Deletions go through delete_file_with_retry,
 * which waits and tries again while something holds the file, and through remove_file, which a
 * test hook can replace. The first file that can't be deleted ends the reset, with the pool
 * already gone and the ready flag down.
 */
#include "database/reset.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "database/connection.hpp"
#include "shared/async/clock.hpp"
#include "shared/log.hpp"
#include "shared/os_error.hpp"

namespace orvane::db {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kResetTarget = "app::database::management";
constexpr unsigned kMaxDeleteAttempts = 7;

std::mutex g_hook_mutex;
std::function<int(const char*)> g_unlink_hook;

// The hook is copied under the lock and called after it is released, so a hook may call
// set_unlink_hook without a deadlock.
int remove_file(const char* path) {
    std::function<int(const char*)> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_unlink_hook;
    }
    return hook ? hook(path) : ::unlink(path);
}

// On Linux another handle shows as a refused or busy unlink, never as a Windows code.
bool held_by_other_handle(int err) {
    return err == EACCES || err == EPERM || err == EBUSY;
}

}  // namespace

namespace testing {
void set_unlink_hook(std::function<int(const char*)> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_unlink_hook = std::move(hook);
}
}  // namespace testing

std::expected<bool, DatabaseError> delete_file_with_retry(const fs::path& path,
                                                          std::string_view display_name) {
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link whose target is gone still counts as
    // present and is removed.
    if (::lstat(path.c_str(), &st) != 0) return false;
    for (unsigned attempt = 1;; ++attempt) {
        if (remove_file(path.c_str()) == 0) {
            log::info(kResetTarget,
                      fmt::format("   ✅ Deletado: {} (tentativa {})", display_name, attempt));
            return true;
        }
        // Saved at once, because the calls that follow may overwrite errno.
        const int err = errno;
        // Other errors end the loop on the first attempt, and the seventh refusal also falls
        // through to the error.
        if (held_by_other_handle(err) && attempt < kMaxDeleteAttempts) {
            // The waits grow from 500 ms after attempt 1 to 3000 ms after attempt 6, 10.5 seconds
            // in total for one file.
            const std::uint64_t delay = attempt * 500ULL;
            log::warn(kResetTarget,
                      "[Database] - delete bloqueado por handle externo, tentando novamente",
                      {{"attempt", attempt},
                       {"max_attempts", kMaxDeleteAttempts},
                       {"delay_ms", delay},
                       {"error", os_error_text(err)}});
            rt::app_clock().sleep_blocking(std::chrono::milliseconds(delay));
            continue;
        }
        return std::unexpected(DatabaseError::file_system(
            fmt::format("Erro ao deletar {}: {}", display_name, os_error_text(err))));
    }
}

std::expected<void, DatabaseError> reset_database(std::string_view user_id) {
    log::info(kResetTarget,
              fmt::format("🔄 [reset_database] Resetando banco para user_id: {}", user_id));
    auto path = get_user_db_path(user_id);
    if (!path) return std::unexpected(DatabaseError::invalid_path(path.error()));
    log::info(kResetTarget, fmt::format("   Caminho do banco: {}", path->string()));

    log::info(kResetTarget, "   Fazendo checkpoint WAL...");
    // A missing pool or connection just skips the checkpoint, and its result is ignored because
    // the files are deleted anyway.
    if (auto pool = get_db_pool()) {
        if (auto conn = pool->get()) {
            (void)sqlite3_exec(conn->get(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr,
                               nullptr);
            log::info(kResetTarget, "   ✅ Checkpoint concluído");
        }
    }

    log::info(kResetTarget, "   Fechando pool de conexões...");
    // Lowered before the pool goes, so the flag doesn't announce a database whose pool is already
    // cleared.
    set_db_ready(false);
    clear_db_pool();
    log::info(kResetTarget, "   ✅ Pool fechado");

    log::info(kResetTarget, "   Aguardando SQLite finalizar operações...");
    rt::app_clock().sleep_blocking(std::chrono::milliseconds(200));

    // replace_extension swaps ".db" for ".db-wal", which gives "orvane.db-wal".
    const fs::path wal = fs::path(*path).replace_extension("db-wal");
    const fs::path shm = fs::path(*path).replace_extension("db-shm");
    unsigned deleted = 0;
    // The main file goes last, so a failure on a side file leaves it in place, and no old WAL is
    // left beside a new database.
    for (const auto& [file, name] :
         {std::pair{wal, "orvane.db-wal"}, std::pair{shm, "orvane.db-shm"},
          std::pair{*path, "orvane.db"}}) {
        auto r = delete_file_with_retry(file, name);
        if (!r) return std::unexpected(r.error());
        if (*r) ++deleted;
    }

    if (deleted == 0)
        log::info(kResetTarget, "   ℹ️ Nenhum arquivo de banco encontrado para deletar");
    else
        log::info(kResetTarget, fmt::format("   ✅ {} arquivo(s) deletado(s)", deleted));
    log::info(kResetTarget, "   ✅ Banco resetado completamente (arquivos deletados)");
    log::info(kResetTarget,
              "   ℹ️  Próxima inicialização do banco criará um SQLite vazio.");
    return {};
}

}  // namespace orvane::db
