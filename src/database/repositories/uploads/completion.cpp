/*
 * Records that an upload has finished: in one transaction it marks the upload row done, raises the
 * target and folder counters and registers the file in target_midias. The facts about the upload
 * are read first, then one shared routine issues the statements for both the standalone and the
 * batched paths. The standalone paths retry the whole transaction, while the batched one joins a
 * transaction held by others and falls back to a standalone path. Optional log and metric rows
 * travel in the same transaction. The cached names of a target are dropped only for a newly
 * completed upload, once the write has gone through.
 */
#include <fmt/format.h>

#include <functional>

#include "database/helpers.hpp"
#include "database/repositories/logs/log_rows.hpp"
#include "database/repositories/uploads/completion_records.hpp"
#include "database/repositories/uploads/store_support.hpp"
#include "database/repositories/uploads/target_midias_cache.hpp"
#include "database/repositories/uploads/upload_queue.hpp"
#include "database/sqlite.hpp"
#include "database/write_batches.hpp"
#include "database/write_retry.hpp"
#include "shared/classifiers.hpp"
#include "shared/json_text.hpp"
#include "shared/log.hpp"

namespace orvane::db {

using namespace uploads_detail;

namespace {

// What the completion needs from the upload and its file, read once and then reused by every write
// attempt. An empty folder_id means the upload has no folder, and the folder counters are then
// skipped.
struct UploadFacts {
    std::string target_id;
    std::string media_type;
    std::optional<std::int64_t> folder_id;
    std::string file_name;
};

// Builds the context attached to SQL error logs. Strings go through append_json_string so that a
// quote in an id cannot break the JSON, while numbers are appended bare. Upload u1 of target t1, a
// photo without a folder and with remote id 7, gives
// {"upload_id":"u1","target_id":"t1","media_type":"photo","folder_id":null,"remote_id":7}.
std::string meta_json(std::string_view upload_id, const UploadFacts& f, std::int64_t remote_id) {
    std::string out = "{\"upload_id\":";
    append_json_string(out, upload_id);
    out += ",\"target_id\":";
    append_json_string(out, f.target_id);
    out += ",\"media_type\":";
    append_json_string(out, f.media_type);
    out += ",\"folder_id\":";
    out += f.folder_id ? std::to_string(*f.folder_id) : std::string("null");
    out += ",\"remote_id\":";
    out += std::to_string(remote_id);
    out += '}';
    return out;
}

// Works on a connection the caller already holds, so the batched path can read inside its open
// transaction. The inner join makes an upload whose file row is gone fail in the same way as an
// unknown upload id.
std::expected<UploadFacts, std::string> read_facts_on(sqlite3* db, std::string_view upload_id) {
    std::string meta = "{\"upload_id\":";
    append_json_string(meta, upload_id);
    meta += '}';
    const std::string context = fmt::format("buscar dados do upload {}", upload_id);

    auto stmt = Statement::prepare(
        db,
        "SELECT u.target_id, f.media_type, u.folder_id, f.file_name FROM uploads u "
        "INNER JOIN files f ON u.file_id = f.id WHERE u.id = ?1");
    if (!stmt) return std::unexpected(log_sql_error(context, stmt.error(), meta));
    stmt->bind(1, upload_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(log_sql_error(context, row.error(), meta));
    if (!*row) return std::unexpected(log_sql_error(context, kNoRowText, meta));

    // The reader gathers a column problem instead of failing at each read, so the facts may be
    // used only after the single check below the reads.
    ColumnReader r{*stmt, {}};
    UploadFacts facts;
    facts.target_id = r.bytes(0, "target_id");
    // A NULL media type counts as a photo, which also decides the counters that are raised later.
    facts.media_type = r.optional_bytes(1, "media_type").value_or("photo");
    facts.folder_id = r.optional_integer(2, "folder_id");
    facts.file_name = r.bytes(3, "file_name");
    if (!r.problem.empty()) return std::unexpected(log_sql_error(context, r.problem, meta));
    return facts;
}

// Gets a connection for the read alone. Both callers run this before with_write_retry, so a
// failure here, even a busy one, ends their call without a retry. That is why the busy case is
// logged as a warning but still returned as an error.
std::expected<UploadFacts, std::string> read_facts(const DbPool& pool, std::string_view upload_id) {
    auto conn = pool.get();
    if (!conn) {
        std::vector<log::Field> fields{{"upload_id", std::string(upload_id)},
                                       {"error", conn.error()}};
        if (is_db_busy_error(conn.error()))
            log::warn(kActorQueueTarget,
                      "[Database] - conexão indisponível temporariamente (mark_upload_completed)",
                      std::move(fields));
        else
            log::error(kActorQueueTarget, "[Database] - deu erro ao pegar conexão do banco",
                       std::move(fields));
        return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    }
    return read_facts_on(*conn, upload_id);
}

// The completion's statements, inside a transaction the caller holds: whether the upload was
// newly completed.
std::expected<bool, std::string> complete_on(sqlite3* db, const std::string& upload_id, std::int64_t remote_id,
                                             const UploadFacts& f) {
    const std::string meta = meta_json(upload_id, f, remote_id);
    // Two kinds are told apart: any type other than "video" goes to the photo counters.
    const bool video = f.media_type == "video";

    // The stalled-upload recovery can hand one upload to two workers; the second completion
    // must not count the file again. Only this writer sets uploaded_at, so a row marked "done"
    // by a plain status write still gets its counters.
    auto mark =
        Statement::prepare(db,
                           "UPDATE uploads SET status = 'done', progress = 100, remote_id = ?2, "
                           "uploaded_at = CURRENT_TIMESTAMP WHERE id = ?1 "
                           "AND NOT (status = 'done' AND uploaded_at IS NOT NULL)");
    const std::string mark_ctx = fmt::format("marcar upload {} como concluído", upload_id);
    if (!mark) return std::unexpected(log_sql_error(mark_ctx, mark.error(), meta));
    mark->bind(1, upload_id).bind(2, remote_id);
    if (auto ran = mark->run(); !ran)
        return std::unexpected(log_sql_error(mark_ctx, ran.error(), meta));
    // No changed row has two meanings: the upload was already completed, or the id does not exist.
    // The SELECT separates them, answering false for the first and an error for the second.
    // Returning here is what keeps a repeated completion away from the counters and target_midias.
    if (changes(db) == 0) {
        auto exists = Statement::prepare(db, "SELECT 1 FROM uploads WHERE id = ?1");
        if (!exists) return std::unexpected(log_sql_error(mark_ctx, exists.error(), meta));
        exists->bind(1, upload_id);
        auto found = exists->step();
        if (!found) return std::unexpected(log_sql_error(mark_ctx, found.error(), meta));
        if (!*found)
            return std::unexpected(
                fmt::format("Upload {} não encontrado ao tentar marcar como concluído", upload_id));
        exists->reset();
        return false;
    }

    {
        // The format text is chosen at run time, so fmt needs fmt::runtime instead of its
        // compile-time check. Both texts must keep exactly one placeholder for the target id.
        const std::string ctx =
            fmt::format(fmt::runtime(video ? "incrementar total_videos para target {}"
                                           : "incrementar total_fotos para target {}"),
                        f.target_id);
        auto s = Statement::prepare(
            db, video ? "UPDATE target_metrics SET total_videos = total_videos + 1 "
                        "WHERE target_id = ?1"
                      : "UPDATE target_metrics SET total_fotos = total_fotos + 1 "
                        "WHERE target_id = ?1");
        if (!s) return std::unexpected(log_sql_error(ctx, s.error(), meta));
        s->bind(1, f.target_id);
        if (auto ran = s->run(); !ran)
            return std::unexpected(log_sql_error(ctx, ran.error(), meta));
        // An UPDATE that matches no row is not an SQL error. The completion goes on without the
        // counter, and no metrics row is created for the target.
        if (changes(db) == 0)
            log::info(kActorQueueTarget,
                      "⚠️ [Database] - target_metrics não encontrado ao incrementar contador",
                      {{"upload_id", upload_id}, {"target_id", f.target_id}});
    }

    // The upload's folder id is compared with a remote id, in a column that depends on the kind. A
    // video with folder 12 raises quantidade_videos where remote_id_video is 12; a photo with the
    // same folder looks in remote_id_foto instead. A folder that no longer matches is logged and
    // does not undo the completion.
    if (f.folder_id) {
        const std::string ctx =
            fmt::format(fmt::runtime(video ? "incrementar quantidade_videos para folder remoto {}"
                                           : "incrementar quantidade_fotos para folder remoto {}"),
                        *f.folder_id);
        auto s = Statement::prepare(
            db, video ? "UPDATE target_folders SET quantidade_videos = quantidade_videos + 1 "
                        "WHERE target_id = ?1 AND remote_id_video = ?2"
                      : "UPDATE target_folders SET quantidade_fotos = quantidade_fotos + 1 "
                        "WHERE target_id = ?1 AND remote_id_foto = ?2");
        if (!s) return std::unexpected(log_sql_error(ctx, s.error(), meta));
        s->bind(1, f.target_id).bind(2, *f.folder_id);
        if (auto ran = s->run(); !ran)
            return std::unexpected(log_sql_error(ctx, ran.error(), meta));
        if (changes(db) == 0)
            log::info(kActorQueueTarget,
                      "[Database] - target_folders não encontrado ao incrementar contador (folder "
                      "pode ter sido "
                      "deletado)",
                      {{"upload_id", upload_id}, {"folder_id", *f.folder_id}});
    }

    {
        // The service answers remote id 0 for photos: such a row is stored without one, and
        // the table is keyed by folder and name, never by remote id.
        const std::string ctx = fmt::format("registrar em target_midias para upload {}", upload_id);
        // OR IGNORE keeps a row that already exists under the table's key and reports no error, so
        // a file registered earlier does not make the completion fail.
        auto s = Statement::prepare(
            db,
            "INSERT OR IGNORE INTO target_midias (target_id, remote_id, file_name, folder_id, "
            "media_type, synced_at) VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))");
        if (!s) return std::unexpected(log_sql_error(ctx, s.error(), meta));
        s->bind(1, f.target_id);
        if (remote_id > 0)
            s->bind(2, remote_id);
        else
            s->bind(2, nullptr);
        // A missing folder is stored as 0 and not as NULL. SQLite treats NULLs as distinct in a
        // unique key, so with NULL the same file without a folder would not collide with its
        // earlier row.
        s->bind(3, f.file_name).bind(4, f.folder_id.value_or(0)).bind(5, f.media_type);
        if (auto ran = s->run(); !ran)
            return std::unexpected(log_sql_error(ctx, ran.error(), meta));
    }
    return true;
}

void log_already_completed(std::string_view upload_id, const UploadFacts& f) {
    log::info(kActorQueueTarget, "[Database] upload já concluído; contadores mantidos",
              {{"upload_id", std::string(upload_id)}, {"target_id", f.target_id}});
}

// The metric row as it is written now, with the session it belongs to at this moment.
std::optional<UploadMetric> metric_to_write(const CompletionRecords& records) {
    if (!records.metric || !records.metric_session) return records.metric;
    auto session = records.metric_session();
    if (!session) return std::nullopt;
    UploadMetric metric = *records.metric;
    metric.session_id = std::move(*session);
    return metric;
}

// Runs inside the completion's transaction, before its commit; a failure ends the attempt.
using BeforeCommit = std::function<std::expected<void, std::string>(sqlite3*)>;

// One write attempt in its own transaction: whether the upload was newly completed.
std::expected<bool, std::string> complete_attempt(const DbPool& pool, const std::string& upload_id,
                                                  std::int64_t remote_id, const UploadFacts& f,
                                                  const BeforeCommit& before_commit = {}) {
    auto conn = pool.get();
    if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    sqlite3* db = *conn;
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(fmt::format("Erro ao iniciar transação: {}", tx.error()));
    auto newly = complete_on(db, upload_id, remote_id, f);
    // Only an error stops here. A value of false still runs the hook and commits, so a repeated
    // completion writes its log and metric rows even though the counters stay as they were.
    if (!newly) return newly;
    if (before_commit)
        if (auto r = before_commit(db); !r) return std::unexpected(std::move(r.error()));
    // SQLite can leave the transaction open when COMMIT fails, for example on a busy database. It
    // is rolled back here so that the connection is not left inside it.
    if (auto c = tx->commit(); !c) {
        rollback_if_open(db);
        return std::unexpected(fmt::format("Erro ao commitar: {}", c.error()));
    }
    if (!*newly) log_already_completed(upload_id, f);
    return newly;
}

}  // namespace

// The facts are read once, outside the retry, and each attempt reuses them. An upload that was
// already complete is a success for the caller, but leaves the cache alone.
std::expected<void, std::string> mark_upload_completed(std::string_view upload_id,
                                                       std::int64_t remote_id) {
    auto pool = get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto facts = read_facts(*pool, upload_id);
    if (!facts) return std::unexpected(std::move(facts.error()));

    const std::string id(upload_id);
    auto written = with_write_retry("queue.mark_upload_completed", kDefaultRetry,
                                    [&] { return complete_attempt(*pool, id, remote_id, *facts); });
    if (!written) return std::unexpected(std::move(written.error()));
    // Only after the commit, so a reader that reloads the names finds the new file.
    if (*written) TargetMidiasCache::global().invalidate(facts->target_id);
    return {};
}

// Gives three results: an error when the completion itself failed, an empty optional when the rows
// or the commit brought the transaction down, and otherwise the outcome of each row. The flag
// together_failed tells the first two apart, since both reach this function as a failed attempt.
std::expected<std::optional<CompletionRecordsWritten>, std::string> mark_upload_completed_with(
    std::string_view upload_id, std::int64_t remote_id, const CompletionRecords& records) {
    auto pool = get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto facts = read_facts(*pool, upload_id);
    if (!facts) return std::unexpected(std::move(facts.error()));

    const std::string id(upload_id);
    CompletionRecordsWritten written;
    // Set when the attempt failed for the rows or the commit rather than for the completion.
    bool together_failed = false;
    // A failed INSERT is undone by SQLite alone and the transaction goes on; one that ends the
    // transaction (or a failed commit) leaves nothing, and each row is then written on its own.
    auto add_records = [&](sqlite3* db) -> std::expected<void, std::string> {
        // Runs one insert and separates two kinds of failure. Autocommit is off while a
        // transaction is open, so a nonzero value after an error means SQLite has ended the
        // transaction: the answer is then empty and the attempt stops. With the transaction still
        // open, the error is returned as the outcome of that row alone.
        auto part = [&](auto insert) -> std::optional<std::expected<void, std::string>> {
            auto r = insert();
            if (!r && sqlite3_get_autocommit(db) != 0) {
                together_failed = true;
                return std::nullopt;
            }
            return r;
        };
        if (records.log) {
            auto r = part([&] { return insert_log_row(db, *records.log); });
            // This text serves only to end the attempt. The caller never sees it, because
            // together_failed turns the final failure into an empty outcome.
            if (!r) return std::unexpected(std::string("transação encerrada"));
            written.log = std::move(*r);
        }
        // The session callback is asked here, inside the transaction and again on each attempt, so
        // it can be called several times for one upload and must tolerate that.
        if (auto metric = metric_to_write(records)) {
            auto r = part([&] { return insert_upload_metric_on(db, *metric); });
            if (!r) return std::unexpected(std::string("transação encerrada"));
            written.metric = std::move(*r);
        }
        // From here on only the commit can fail, and that leaves nothing either.
        together_failed = true;
        return {};
    };
    // Both variables are cleared for each attempt, or an earlier one would colour the result. If
    // the first attempt failed at commit and the second in the completion's UPDATE, a flag left
    // over from the first would hide the real error behind an empty outcome.
    auto done = with_write_retry("queue.mark_upload_completed", kDefaultRetry, [&] {
        together_failed = false;
        written = {};
        return complete_attempt(*pool, id, remote_id, *facts, add_records);
    });
    if (!done) {
        if (together_failed) return std::optional<CompletionRecordsWritten>{};
        return std::unexpected(std::move(done.error()));
    }
    if (*done) TargetMidiasCache::global().invalidate(facts->target_id);
    return std::optional<CompletionRecordsWritten>(std::move(written));
}

// The arguments are taken by value and moved into shared state, because the callbacks run while
// this coroutine is suspended. The outcome is written by whichever callback ran last, and is read
// only after write_in_batch has finished.
rt::Task<std::expected<std::optional<CompletionRecordsWritten>, std::string>> mark_upload_completed_in_batch(
    DbPool pool, std::string upload_id, std::int64_t remote_id, CompletionRecords records) {
    using Outcome = std::expected<std::optional<CompletionRecordsWritten>, std::string>;
    // Shared by this coroutine and both callbacks. Each callback holds its own shared_ptr, so the
    // state lives as long as any of them needs it.
    struct State {
        std::string upload_id;
        std::int64_t remote_id = 0;
        CompletionRecords records;
        // Starts as an error, so that a write for which neither callback ran is reported as not
        // run and cannot pass for a success.
        Outcome outcome{std::unexpect, std::string(kBatchedWriteNotRun)};
        // Set when the batch wrote the completion.
        std::optional<UploadFacts> facts;
        bool newly = false;
    };
    auto state = std::make_shared<State>();
    state->upload_id = std::move(upload_id);
    state->remote_id = remote_id;
    state->records = std::move(records);
    BatchedWrite write;
    // Begins and commits nothing, since the transaction belongs to the batch. What it stores is
    // therefore provisional until the batch commits, and the other callback overwrites it when the
    // write is done alone.
    write.in_batch = [state](sqlite3* db) -> std::expected<void, std::string> {
        State& st = *state;
        auto facts = read_facts_on(db, st.upload_id);
        if (!facts) {
            // The error is copied into the outcome first, because the return below moves the text
            // away.
            st.outcome = Outcome(std::unexpect, facts.error());
            return std::unexpected(std::move(facts.error()));
        }
        auto newly = complete_on(db, st.upload_id, st.remote_id, *facts);
        if (!newly) {
            st.outcome = Outcome(std::unexpect, newly.error());
            return std::unexpected(std::move(newly.error()));
        }
        // A failed row is left out alone; one whose failure ended the transaction sends the whole
        // batch to `alone`.
        CompletionRecordsWritten written;
        // Row errors are stored in the result and not returned, so a failed log or metric insert
        // does not by itself report this write as failed.
        if (st.records.log) written.log = insert_log_row(db, *st.records.log);
        if (auto metric = metric_to_write(st.records)) written.metric = insert_upload_metric_on(db, *metric);
        st.outcome = std::optional<CompletionRecordsWritten>(std::move(written));
        st.facts = std::move(*facts);
        st.newly = *newly;
        return {};
    };
    // Clears the facts left by a batch attempt that did not hold. mark_upload_completed_with does
    // its own cache invalidation and logging, and with the facts still set the code after the wait
    // would do both a second time.
    write.alone = [state] {
        State& st = *state;
        st.facts.reset();
        st.outcome = mark_upload_completed_with(st.upload_id, st.remote_id, st.records);
    };
    co_await write_in_batch(std::move(pool), std::move(write));
    // Facts are present only when the batch's own result stands. The cache and the log wait until
    // here, because inside the callback the shared transaction was still uncommitted.
    if (state->facts) {
        if (state->newly)
            TargetMidiasCache::global().invalidate(state->facts->target_id);
        else
            log_already_completed(state->upload_id, *state->facts);
    }
    // The outcome is a member of the shared state and not a local variable, so it would be copied
    // without the explicit move.
    co_return std::move(state->outcome);
}

}  // namespace orvane::db
