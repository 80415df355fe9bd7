/*
 * Holds one process-wide media-change callback behind a mutex and gives the stores their common
 * database steps. A store takes a connection with checkout, begins its transaction, and ends it
 * with commit_transaction, or with rollback_if_open when a step fails. The callback is separate
 * from these steps: nothing here calls it on commit, so the code that changed the media has to
 * notify.
 */
#include "database/repositories/targets/store_common.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <random>

#include "database/repositories/targets/media_hook.hpp"

namespace orvane::store {
namespace {
std::mutex hook_mutex;
std::shared_ptr<const TargetMediaChangedHook> hook_slot;
}  // namespace

void set_on_target_media_changed(TargetMediaChangedHook hook) {
    // An empty hook becomes a null pointer, which turns notification off.
    auto next = hook ? std::make_shared<const TargetMediaChangedHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(hook_mutex);
    hook_slot = std::move(next);
}

void notify_target_media_changed(const std::string& target_id) {
    std::shared_ptr<const TargetMediaChangedHook> hook;
    {
        // The copy keeps the hook alive while it runs outside the lock, so a hook may itself
        // replace the hook without a deadlock, and a call already begun survives the replacement.
        std::lock_guard lock(hook_mutex);
        hook = hook_slot;
    }
    if (hook) (*hook)(target_id);
}

namespace detail {

std::expected<void, std::string> commit_transaction(db::Transaction& tx, sqlite3* conn) {
    auto r = tx.commit();
    if (!r) {
        rollback_if_open(conn);
        return std::unexpected(r.error());
    }
    return {};
}

std::expected<db::PooledConnection, std::string> checkout() {
    auto pool = db::get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) return fail("Erro ao obter conexão: ", conn.error());
    return conn;
}

std::unexpected<std::string> fail(std::string_view prefix, const std::string& cause) {
    return std::unexpected(fmt::format("{}{}", prefix, cause));
}

void rollback_if_open(sqlite3* conn) {
    // SQLite can end a transaction by itself after some errors, and a ROLLBACK outside a
    // transaction fails, hence the autocommit test.
    if (conn && sqlite3_get_autocommit(conn) == 0) (void)db::exec(conn, "ROLLBACK");
}

std::string new_uuid_v4() {
    thread_local std::mt19937_64 gen([] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }());
    std::uint64_t hi = gen();
    std::uint64_t lo = gen();
    // The masks clear the fixed bits before setting them: a third group of abcd becomes 4bcd, and
    // a fourth group starting with f starts with b.
    hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
    lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF,
                       hi & 0xFFFF, lo >> 48, lo & 0xFFFFFFFFFFFFULL);
}

}  // namespace detail
}  // namespace orvane::store
