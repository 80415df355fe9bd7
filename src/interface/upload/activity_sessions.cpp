// Activity sessions: the record commands open, keep alive and end them; the report commands
// read them with their per-target figures. Failures are plain texts.
#include "database/repositories/uploads/session_reads.hpp"
#include "database/sessions.hpp"
#include "interface/upload/handlers.hpp"
#include "shared/records/writer.hpp"

namespace orvane::db {

// Placed in the namespace of its argument type, so that an unqualified write_json call in a
// template can find it by argument-dependent lookup. The overload for session summaries works the
// same way.
void write_json(records::JsonWriter& w, const TargetSessionMetrics& m) {
    w.begin_object();
    w.member("target_id", m.target_id);
    w.member("target_name", m.target_name);
    w.member("total_photos", m.total_photos);
    w.member("total_videos", m.total_videos);
    w.member("total_discovered", m.total_discovered);
    w.member("total_ignored", m.total_ignored);
    w.member("total_failed", m.total_failed);
    w.member("total_bytes", m.total_bytes);
    w.member("total_time_ms", m.total_time_ms);
    w.member("avg_speed", m.avg_speed);
    w.member("session_count", m.session_count);
    w.end_object();
}

void write_json(records::JsonWriter& w, const ActivitySessionSummary& s) {
    w.begin_object();
    w.member("id", s.id);
    w.member("started_at", s.started_at);
    w.member("ended_at", s.ended_at);
    w.member("duration_ms", s.duration_ms);
    w.member("is_active", s.is_active);
    w.member("total_photos", s.total_photos);
    w.member("total_videos", s.total_videos);
    w.member("total_discovered", s.total_discovered);
    w.member("total_ignored", s.total_ignored);
    w.member("total_failed", s.total_failed);
    w.member("total_bytes", s.total_bytes);
    w.member("total_time_ms", s.total_time_ms);
    w.member("avg_speed", s.avg_speed);
    w.member("target_count", s.target_count);
    w.end_object();
}

}  // namespace orvane::db

namespace orvane::ipc::upload {
namespace {

rt::Task<Answer> check_inactive_sessions(Request&) {
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::failure(pool.error());
    // The reference points into this coroutine's frame, which stays alive while the blocking call
    // is awaited.
    const db::DbPool& p = *pool;
    // The number handed back becomes the command's answer, so the caller gets an integer rather
    // than null.
    auto n = co_await rt::run_blocking([&p] { return db::end_inactive_sessions(p); });
    if (!n) co_return Answer::failure(n.error());
    co_return Answer::integer(*n);
}

// The current session (ended and replaced when idle too long), its activity refreshed, then
// `write(pool, session id)`.
template <class Write>
rt::Task<Answer> record(Write write) {
    // `write` is captured by reference; it is a by-value parameter held in the coroutine's frame,
    // so it lasts until the awaited call is done.
    auto done = co_await rt::run_blocking([&write]() -> std::expected<void, std::string> {
        // The session comes first because both later steps need its id. Any failing step returns
        // its error and skips the rest, so figures are not written when the session could not be
        // obtained or touched.
        auto session = db::get_or_create_active_session();
        if (!session) return std::unexpected(std::move(session.error()));
        auto pool = db::get_db_pool();
        if (!pool) return std::unexpected(std::move(pool.error()));
        if (auto touched = db::touch_session(session->id); !touched)
            return std::unexpected(std::move(touched.error()));
        return write(*pool, session->id);
    });
    if (!done) co_return Answer::failure(done.error());
    co_return Answer::null();
}

rt::Task<Answer> record_discovered_files(Request& req) {
    Args args(req);
    std::string target_id;
    std::int64_t discovered = 0;
    std::int64_t ignored = 0;
    // Reading stops at the first argument that fails, and nothing is recorded in that case.
    if (!args.read("targetId", target_id) || !args.read("discovered", discovered) ||
        !args.read("ignored", ignored))
        co_return args.failure();
    // Captures this coroutine's locals by reference, which holds only because record is awaited
    // here; starting it without waiting would leave them dangling.
    auto write = [&](const db::DbPool& p, const std::string& session_id) {
        return db::add_discovered_metrics(p, session_id, target_id, discovered, ignored);
    };
    co_return co_await record(write);
}

rt::Task<Answer> record_upload_metrics(Request& req) {
    Args args(req);
    std::string target_id;
    bool is_photo = false;
    std::int64_t bytes = 0;
    std::int64_t duration_ms = 0;
    if (!args.read("targetId", target_id) || !args.read("isPhoto", is_photo) ||
        !args.read("bytes", bytes) || !args.read("durationMs", duration_ms))
        co_return args.failure();
    // Gets its pool and session id from record, and the rest from the arguments read above. The
    // same rule on awaiting applies.
    auto write = [&](const db::DbPool& p, const std::string& session_id) {
        return db::add_upload_metrics(p, session_id, target_id, is_photo, bytes, duration_ms);
    };
    co_return co_await record(write);
}

// Shared body of the two list commands: reads the optional limit, runs `read` with the pool and
// the bound, and answers with the rows as JSON. `read` must accept a pool and a signed 64-bit
// bound and return an expected value.
template <class Read>
rt::Task<Answer> limited(Request& req, std::uint64_t fallback, Read read) {
    Args args(req);
    std::optional<std::uint64_t> limit;
    if (!args.read("limit", limit)) co_return args.failure();
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::failure(pool.error());
    const db::DbPool& p = *pool;
    // A missing limit takes the command's own fallback, so get_target_metrics without one asks for
    // 50 rows and with a limit of 5 asks for 5.
    const auto bound = static_cast<std::int64_t>(limit.value_or(fallback));
    auto rows = co_await rt::run_blocking([&p, &read, bound] { return read(p, bound); });
    if (!rows) co_return Answer::failure(rows.error());
    co_return Answer::value(records::to_json_text(*rows));
}

rt::Task<Answer> get_target_metrics(Request& req) {
    co_return co_await limited(req, 50, &db::activity_target_metrics);
}

rt::Task<Answer> get_recent_sessions(Request& req) {
    co_return co_await limited(req, 20, &db::recent_sessions);
}

rt::Task<Answer> get_active_session(Request&) {
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::failure(pool.error());
    const db::DbPool& p = *pool;
    // The result has two layers: the outer one tells whether the read worked, the inner one
    // whether a session is active. Having none is a normal outcome and is answered with null, not
    // a failure.
    auto s = co_await rt::run_blocking([&p] { return db::active_activity_session(p); });
    if (!s) co_return Answer::failure(s.error());
    if (!*s) co_return Answer::null();
    co_return Answer::value(db::to_json(**s));
}

}  // namespace

// The handlers have internal linkage, so this function is what makes them reachable from outside.
// The texts are the names under which the registry receives them, and renaming one changes the
// command.
void register_activity_sessions(Registry& r) {
    r.async("check_inactive_sessions", &check_inactive_sessions);
    r.async("record_discovered_files", &record_discovered_files);
    r.async("record_upload_metrics", &record_upload_metrics);
    r.async("get_target_metrics", &get_target_metrics);
    r.async("get_recent_sessions", &get_recent_sessions);
    r.async("get_active_session", &get_active_session);
}

}  // namespace orvane::ipc::upload
