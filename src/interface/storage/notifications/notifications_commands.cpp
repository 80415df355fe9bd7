// The notification commands: list, search, read marks, unread count, clearing, batch window.
// Every failure is answered as plain text.
#include <algorithm>
#include <mutex>

#include "database/connection.hpp"
#include "database/repositories/notifications/notifications_store.hpp"
#include "interface/storage/handlers.hpp"
#include "interface/storage/notifications/batch_window.hpp"
#include "modules/notifications/notification_manager.hpp"
#include "shared/records/writer.hpp"

namespace orvane::ipc::storage {
namespace {

// Guards g_window alone. Holders keep it for a test and a copy, or for a move, and the callbacks
// run on the copy after it is released.
std::mutex g_window_mutex;
// Starts empty, which window_access reads as "use the notification manager";
// set_notification_window_access replaces it as a whole.
NotificationWindowAccess g_window;

// Without an access of its own, the process-wide notification manager.
NotificationWindowAccess window_access() {
    {
        // The lock ends with this block, after the return has made its copy. One callback being
        // set is enough for the installed access to win, so the other may still be empty, and each
        // command tests the one it needs before calling it.
        std::lock_guard lock(g_window_mutex);
        if (g_window.get_window_secs || g_window.set_window_secs) return g_window;
    }
    // The lambdas look the manager up when they are called, not when this object is built, so the
    // fallback works whether the manager appears earlier or later. A null manager becomes nullopt
    // from the getter and false from the setter.
    NotificationWindowAccess manager;
    manager.get_window_secs = []() -> std::optional<std::uint64_t> {
        auto m = notifications::get_notification_manager();
        if (!m) return std::nullopt;
        return m->get_batch_window_secs();
    };
    manager.set_window_secs = [](std::uint64_t secs) {
        auto m = notifications::get_notification_manager();
        if (!m) return false;
        m->set_batch_window_secs(secs);
        return true;
    };
    return manager;
}

// Runs a store call on the blocking pool with the open database, or answers the pool's text.
template <class F>
rt::Task<Answer> with_pool(F f) {
    // A closed or unopened database ends the command here, before any work is handed to the
    // blocking pool.
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::failure(pool.error());
    // Captures f and pool by reference. Both live in this coroutine's frame, f because it is a
    // by-value parameter, and the frame stays alive while the blocking call is awaited.
    auto run = [&] { return f(*pool); };
    auto result = co_await rt::run_blocking(run);
    if (!result) co_return Answer::failure(result.error());
    // The store call's result type picks the form of the answer at compile time: void gives null,
    // an integral type gives a plain integer, and anything else is serialised to JSON. A count of
    // 3 is thus answered as the integer 3. A bool is integral too and would take the integer
    // branch.
    if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
        co_return Answer::null();
    } else if constexpr (std::is_integral_v<typename decltype(result)::value_type>) {
        co_return Answer::integer(*result);
    } else {
        co_return Answer::value(records::to_json_text(*result));
    }
}

rt::Task<Answer> get_notifications(Request& req) {
    Args args(req);
    std::optional<std::uint64_t> limit;
    std::optional<bool> only_unread;
    // The reads stop at the first one that fails, and args.failure() then gives the answer. Both
    // arguments are optional: an empty limit becomes 50 and an empty onlyUnread becomes false.
    if (!args.read("limit", limit) || !args.read("onlyUnread", only_unread))
        co_return args.failure();
    const std::uint64_t n = limit.value_or(50);
    const bool unread = only_unread.value_or(false);
    auto list = [n, unread](const db::DbPool& p) {
        return store::list_notifications(p, n, unread);
    };
    co_return co_await with_pool(list);
}

rt::Task<Answer> search_notifications(Request& req) {
    Args args(req);
    std::string query;
    std::optional<std::uint64_t> limit;
    if (!args.read("query", query) || !args.read("limit", limit)) co_return args.failure();
    const std::uint64_t n = limit.value_or(50);
    // The query is captured by reference even though with_pool takes the lambda by value. The
    // string stays valid because this coroutine's frame is suspended, not destroyed, until
    // with_pool has finished.
    auto search = [&query, n](const db::DbPool& p) {
        return store::search_notifications(p, query, n);
    };
    co_return co_await with_pool(search);
}

rt::Task<Answer> mark_notification_as_read(Request& req) {
    Args args(req);
    std::string id;
    if (!args.read("id", id)) co_return args.failure();
    // Same lifetime rule as in the search: id must stay a local of this coroutine until the
    // awaited call is done.
    auto mark = [&id](const db::DbPool& p) { return store::mark_notification_read(p, id); };
    co_return co_await with_pool(mark);
}

rt::Task<Answer> mark_all_notifications_as_read(Request&) {
    auto mark = [](const db::DbPool& p) { return store::mark_all_notifications_read(p); };
    co_return co_await with_pool(mark);
}

rt::Task<Answer> get_unread_count(Request&) {
    auto count = [](const db::DbPool& p) { return store::count_unread_notifications(p); };
    co_return co_await with_pool(count);
}

rt::Task<Answer> clear_all_notifications(Request&) {
    auto clear = [](const db::DbPool& p) { return store::clear_all_notifications(p); };
    co_return co_await with_pool(clear);
}

rt::Task<Answer> cleanup_old_notifications(Request& req) {
    Args args(req);
    std::optional<std::uint64_t> days;
    if (!args.read("days", days)) co_return args.failure();
    // Thirty days when the caller names none. A given value, zero included, goes to the store
    // unchanged.
    const std::uint64_t d = days.value_or(30);
    auto cleanup = [d](const db::DbPool& p) { return store::cleanup_old_notifications(p, d); };
    co_return co_await with_pool(cleanup);
}

rt::Task<Answer> get_notification_batch_window_secs(Request&) {
    auto access = window_access();
    std::optional<std::uint64_t> secs;
    // An installed access may carry only a setter, hence the test. A missing getter and a getter
    // that returns nothing both end at kDefaultBatchWindowSecs, so this command gives a number
    // even before the manager exists.
    if (access.get_window_secs) secs = access.get_window_secs();
    co_return Answer::value(std::to_string(secs.value_or(kDefaultBatchWindowSecs)));
}

rt::Task<Answer> set_notification_batch_window_secs(Request& req) {
    Args args(req);
    std::uint64_t secs = 0;
    if (!args.read("batchWindowSecs", secs)) co_return args.failure();
    // A value outside the range is moved to the nearest bound instead of being refused: 0 becomes
    // kMinBatchWindowSecs. std::clamp requires the minimum not to exceed the maximum, so keep that
    // true when changing either constant.
    const std::uint64_t clamped = std::clamp(secs, kMinBatchWindowSecs, kMaxBatchWindowSecs);
    auto access = window_access();
    // The emptiness test must come first so that a missing setter is not called. A setter that
    // returns false, as the fallback does without a manager, gets the same failure text.
    if (!access.set_window_secs || !access.set_window_secs(clamped))
        co_return Answer::failure("NotificationManager não inicializado");
    // Answers the clamped number, not the requested one, so the caller learns which window was
    // really set.
    co_return Answer::value(std::to_string(clamped));
}

}  // namespace

// Replaces both callbacks together under the lock. Passing an empty access brings back the
// notification manager. A command that has already taken its copy finishes with the old callbacks.
void set_notification_window_access(NotificationWindowAccess access) {
    std::lock_guard lock(g_window_mutex);
    g_window = std::move(access);
}

// The handlers have internal linkage, so this table is their way out of the file. The strings are
// the names under which the commands are called, and changing one breaks its callers.
void register_notification_commands(Registry& r) {
    r.async("get_notifications", &get_notifications);
    r.async("search_notifications", &search_notifications);
    r.async("mark_notification_as_read", &mark_notification_as_read);
    r.async("mark_all_notifications_as_read", &mark_all_notifications_as_read);
    r.async("get_unread_count", &get_unread_count);
    r.async("clear_all_notifications", &clear_all_notifications);
    r.async("cleanup_old_notifications", &cleanup_old_notifications);
    r.async("get_notification_batch_window_secs", &get_notification_batch_window_secs);
    r.async("set_notification_batch_window_secs", &set_notification_batch_window_secs);
}

}  // namespace orvane::ipc::storage
