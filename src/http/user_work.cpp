#include "http/user_work.hpp"

#include "http/token.hpp"
#include "shared/log.hpp"

namespace orvane::http {
namespace {

constexpr std::string_view kLog = "app::http::user_work";

std::mutex g_current_mutex;
UserWorkPtr g_current;  // guarded by g_current_mutex
std::atomic<std::uint64_t> g_epoch{0};

}  // namespace

UserWork::UserWork(std::string user_id, db::DbPool database, std::optional<std::string> token)
    : DatabaseOwner(std::move(database)), user_id_(std::move(user_id)), token_(std::move(token)) {}

std::expected<std::string, std::string> UserWork::token() const {
    if (ended()) return std::unexpected(std::string(kUserWorkEnded));
    {
        std::lock_guard lock(mutex_);
        if (token_) return *token_;
    }
    // Begun before any token was stored: the first one found is the work's from then on.
    auto found = get_auth_token_outside_work();
    if (!found) return found;
    std::lock_guard lock(mutex_);
    if (!token_) token_ = *found;
    if (ended()) return std::unexpected(std::string(kUserWorkEnded));
    return *token_;
}

void UserWork::on_end(std::function<void()> stop) const {
    {
        std::lock_guard lock(mutex_);
        if (!ended()) {
            stops_.push_back(std::move(stop));
            return;
        }
    }
    stop();
}

void UserWork::end() const {
    std::vector<std::function<void()>> stops;
    {
        std::lock_guard lock(mutex_);
        if (ended_.exchange(true, std::memory_order_acq_rel)) return;
        stops.swap(stops_);
    }
    log::info(kLog, "[Session] - trabalho do usuário encerrado",
              {{"user_id", user_id_}, {"stops", stops.size()}});
    for (auto& stop : stops) {
        try {
            stop();
        } catch (const std::exception& e) {
            log::error(kLog, "[Session] - erro ao encerrar trabalho do usuário", {{"error", e.what()}});
        }
    }
}

UserWorkPtr current_user_work() {
    std::lock_guard lock(g_current_mutex);
    return g_current;
}

UserWorkPtr user_work_for(const std::optional<db::DbPool>& database) {
    auto work = current_user_work();
    if (work && database && work->database() == *database) return work;
    return nullptr;
}

const UserWork* running_user_work() {
    return dynamic_cast<const UserWork*>(rt::current_context().get());
}

UserWorkPtr begin_user_work(std::string user_id, db::DbPool database,
                            std::optional<std::uint64_t> asked_at_epoch) {
    std::optional<std::string> token;
    if (auto t = get_auth_token_outside_work()) token = std::move(*t);
    auto work = std::make_shared<const UserWork>(std::move(user_id), std::move(database), std::move(token));
    UserWorkPtr previous;
    {
        // Under the lock a sign-out advances the epoch with: either it sees this work and ends
        // it, or this opening sees the sign-out and begins nothing.
        std::lock_guard lock(g_current_mutex);
        if (asked_at_epoch && *asked_at_epoch != g_epoch.load(std::memory_order_acquire))
            return nullptr;
        previous = std::exchange(g_current, work);
        open_session();
    }
    if (previous) previous->end();
    return work;
}

void end_user_work() {
    UserWorkPtr previous;
    {
        std::lock_guard lock(g_current_mutex);
        previous = std::exchange(g_current, nullptr);
    }
    if (previous) previous->end();
}

bool accept_token_for_current_work(std::string_view token) {
    UserWorkPtr work = current_user_work();
    if (!work) return true;
    {
        std::lock_guard lock(work->mutex_);
        if (!work->token_) {
            work->token_ = std::string(token);
            return true;
        }
        if (*work->token_ == token) return true;
    }
    end_user_work();
    return false;
}

namespace {

// One owner per database, so a start asked twice is seen as the same work's.
rt::ContextPtr owner_of(db::DbPool open) {
    static std::mutex mutex;
    static std::shared_ptr<const db::DatabaseOwner> anonymous;
    std::lock_guard lock(mutex);
    if (!anonymous || !(anonymous->database() == open))
        anonymous = std::make_shared<const db::DatabaseOwner>(std::move(open));
    return anonymous;
}

}  // namespace

rt::ContextPtr work_for_now() {
    if (auto work = current_user_work()) return work;
    if (!session_open()) return nullptr;
    std::optional<db::DbPool> open;
    {
        const rt::ContextScope nobody(nullptr);  // the slot itself, not the caller's database
        if (auto pool = db::get_db_pool()) open = std::move(*pool);
    }
    if (!open) return nullptr;
    return owner_of(std::move(*open));
}

std::optional<rt::ContextPtr> periodic_pass_owner() {
    if (auto work = current_user_work()) return work;
    if (!session_open()) return std::nullopt;
    if (db::current_db_generation() == 0)
        return rt::ContextPtr{};  // nobody's: it finds no database
    // A database installed but not ready is still opening: no pass reads it before its schema
    // stands; the pass waits for the next one.
    auto ready = db::get_ready_db_pool();
    if (!ready) return std::nullopt;
    return owner_of(std::move(*ready));
}

std::uint64_t sign_in_epoch() { return g_epoch.load(std::memory_order_acquire); }
void advance_sign_in_epoch() {
    std::lock_guard lock(g_current_mutex);
    g_epoch.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace orvane::http
