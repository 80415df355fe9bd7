// The upload sessions the engine records: the latest ones, the open one, one with its targets,
// and per-target totals over every recorded attempt. Failures are plain texts.
#include "database/repositories/uploads/session_reads.hpp"
#include "interface/upload/handlers.hpp"
#include "shared/records/writer.hpp"

namespace orvane::db {

// Flattens the session record and the two figures kept beside it, is_active and target_count, into
// a single object, so a reader finds no nested session.
void write_json(records::JsonWriter& w, const UploadSessionSummary& s) {
    const auto& r = s.session;
    w.begin_object();
    w.member("id", r.id);
    w.member("started_at", r.started_at);
    w.member("ended_at", r.ended_at);
    // A session without a recorded duration is written as 0, not as null, so a 0 here does not by
    // itself mean that the session took no time.
    w.member("duration_ms", r.duration_ms.value_or(0));
    w.member("is_active", s.is_active);
    w.member("total_files_uploaded", r.total_files_uploaded);
    w.member("total_files_failed", r.total_files_failed);
    w.member("total_bytes_uploaded", r.total_bytes_uploaded);
    w.member("avg_speed_bytes_per_sec", r.avg_speed_bytes_per_sec);
    w.member("min_speed_bytes_per_sec", r.min_speed_bytes_per_sec);
    w.member("max_speed_bytes_per_sec", r.max_speed_bytes_per_sec);
    w.member("avg_workers", r.avg_workers);
    w.member("min_workers", r.min_workers);
    w.member("max_workers", r.max_workers);
    w.member("target_count", s.target_count);
    w.end_object();
}

// One target within one session. The keys have no "total_" prefix, unlike those of the per-target
// summary below, so the two shapes cannot share one reader.
void write_json(records::JsonWriter& w, const UploadSessionTarget& t) {
    w.begin_object();
    w.member("id", t.id);
    w.member("session_id", t.session_id);
    w.member("target_id", t.target_id);
    w.member("target_name", t.target_name);
    w.member("files_uploaded", t.files_uploaded);
    w.member("files_failed", t.files_failed);
    w.member("bytes_uploaded", t.bytes_uploaded);
    w.member("avg_speed_bytes_per_sec", t.avg_speed_bytes_per_sec);
    w.member("min_speed_bytes_per_sec", t.min_speed_bytes_per_sec);
    w.member("max_speed_bytes_per_sec", t.max_speed_bytes_per_sec);
    w.end_object();
}

void write_json(records::JsonWriter& w, const UploadTargetSummary& s) {
    w.begin_object();
    w.member("target_id", s.target_id);
    w.member("target_name", s.target_name);
    w.member("total_files_uploaded", s.total_files_uploaded);
    w.member("total_files_failed", s.total_files_failed);
    w.member("total_bytes_uploaded", s.total_bytes_uploaded);
    w.member("avg_speed_bytes_per_sec", s.avg_speed_bytes_per_sec);
    w.member("min_speed_bytes_per_sec", s.min_speed_bytes_per_sec);
    w.member("max_speed_bytes_per_sec", s.max_speed_bytes_per_sec);
    w.member("session_count", s.session_count);
    w.end_object();
}

}  // namespace orvane::db

namespace orvane::ipc::upload {
namespace {

// Reads the optional `limit` and runs `read(pool, limit)` on the blocking pool.
template <class Read>
rt::Task<Answer> limited(Request& req, std::uint64_t fallback, Read read) {
    Args args(req);
    // Starts empty, which keeps an absent limit apart from a given one; the caller's fallback is
    // applied only when the bound value is computed.
    std::optional<std::uint64_t> limit;
    if (!args.read("limit", limit)) co_return args.failure();
    auto pool = db::get_db_pool();
    // The argument is checked before the pool is fetched, so a malformed limit is answered as such
    // even when the database cannot be opened.
    if (!pool) co_return Answer::failure(pool.error());
    const db::DbPool& p = *pool;
    // Beyond the signed range the database reads the bound value as "no limit" anyway.
    const auto bound = static_cast<std::int64_t>(limit.value_or(fallback));
    // The lambda may hold p and read by reference because both outlive it: read is a by-value
    // parameter kept in the coroutine frame, and the frame stays suspended here until the blocking
    // call has ended.
    auto rows = co_await rt::run_blocking([&p, &read, bound] { return read(p, bound); });
    if (!rows) co_return Answer::failure(rows.error());
    co_return Answer::value(records::to_json_text(*rows));
}

rt::Task<Answer> get_upload_sessions(Request& req) {
    // A request with limit 5 calls list_upload_sessions(p, 5); one without a limit calls it with
    // 20.
    co_return co_await limited(req, 20, &db::list_upload_sessions);
}

rt::Task<Answer> get_upload_target_metrics(Request& req) {
    co_return co_await limited(req, 50, &db::upload_target_metrics);
}

rt::Task<Answer> get_active_upload_session(Request&) {
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::failure(pool.error());
    const db::DbPool& p = *pool;
    // The result has two layers: the outer one tells whether the query worked, the inner one
    // whether a session is open. Hence the two checks and the double dereference below.
    auto s = co_await rt::run_blocking([&p] { return db::active_upload_session(p); });
    if (!s) co_return Answer::failure(s.error());
    // Having no open session is a normal answer, null, and not a failure.
    if (!*s) co_return Answer::null();
    co_return Answer::value(records::to_json_text(**s));
}

rt::Task<Answer> get_upload_session_details(Request& req) {
    Args args(req);
    std::string session_id;
    // The argument key is camelCase, while the keys of the written records are snake_case.
    if (!args.read("sessionId", session_id)) co_return args.failure();
    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::failure(pool.error());
    const db::DbPool& p = *pool;
    // Runs off the coroutine's thread; session_id is a local of this suspended frame, so the
    // reference stays valid until the query returns.
    auto d = co_await rt::run_blocking(
        [&p, &session_id] { return db::upload_session_details(p, session_id); });
    if (!d) co_return Answer::failure(d.error());
    // A session that is not found gives null; failure is kept for a query that went wrong.
    if (!*d) co_return Answer::null();
    std::string out;
    records::JsonWriter w(out);
    // The answer is a two-element array read by position, the session first and its targets
    // second: [session, targets]. Swapping the two calls would break readers without any error
    // here.
    w.begin_array();
    w.value((*d)->session);
    w.value((*d)->targets);
    w.end_array();
    co_return Answer::value(std::move(out));
}

}  // namespace

// The handlers have internal linkage, so this table is how they are reached from outside. The
// strings are the command names callers send; renaming a function leaves them unchanged.
void register_upload_sessions(Registry& r) {
    r.async("get_upload_sessions", &get_upload_sessions);
    r.async("get_active_upload_session", &get_active_upload_session);
    r.async("get_upload_session_details", &get_upload_session_details);
    r.async("get_upload_target_metrics", &get_upload_target_metrics);
}

}  // namespace orvane::ipc::upload
