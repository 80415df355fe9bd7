/*
 * Runs one upload worker: it waits for a start message, then asks the queue for one reserved
 * upload at a time, sends the file and records the outcome. process_upload takes an upload from
 * the first checks through the transfer to record_success or record_failure, and an error it
 * returns goes on to handle_error for notices and clean-up. Blocking database work runs off the
 * run-time threads with the upload's own database pinned, because another user may sign in during
 * a transfer. An outcome write that fails is handed to complete_again or fail_again. Metric rows
 * take their session from the board in sessions_.
 */
#include "actors/upload/worker_actor.hpp"

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <filesystem>
#include <limits>

#include "database/connection.hpp"
#include "database/full_disk.hpp"
#include "database/repositories/logs/log_rows.hpp"
#include "database/repositories/targets/target_folders.hpp"
#include "database/repositories/upload_sessions/upload_sessions.hpp"
#include "database/repositories/uploads/completion_records.hpp"
#include "database/repositories/uploads/outcome_rewrite.hpp"
#include "database/write_batches.hpp"
#include "http/sign_in.hpp"
#include "http/token.hpp"
#include "http/user_work.hpp"
#include "shared/app_flags.hpp"
#include "shared/async/clock.hpp"
#include "shared/classifiers.hpp"
#include "shared/ids.hpp"
#include "shared/log.hpp"

namespace orvane::actors {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "app::actors::upload::worker_actor";
constexpr std::string_view kCategory = "upload.worker";
constexpr std::string_view kFileGone = "Arquivo não encontrado (foi deletado durante processamento)";
constexpr std::string_view kNoSession = "sem sessão de upload aberta no banco do upload";
// process_upload tests whether a transfer error begins with this text, so it has to match, byte
// for byte, what the transport puts at the front of that error.
constexpr std::string_view kRegistrationNotMarked = "Erro ao marcar registro enviado";

using Clock = std::chrono::steady_clock;

// Whole milliseconds since `start`, cut rather than rounded: 1999.9 ms gives 1999. A clock that
// went back gives 0, so durations are not negative; announce_success relies on that when it casts
// one to unsigned.
std::int64_t elapsed_ms(Clock::time_point start) {
    auto d = rt::app_clock().now() - start;
    if (d.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string media_or_photo(const db::ClaimedUpload& u) { return u.media_type.value_or("photo"); }

// Compares bytes and minds case. upload_error_type lowers its text first, while the tests for
// "TargetNotFound" need that exact spelling.
bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

std::optional<std::string> target_name_of(const std::string& target_id) {
    auto& s = upload_services();
    return s.get_target_name ? s.get_target_name(target_id) : std::nullopt;
}

// The upload's folder id is the remote folder's id within its target.
std::optional<std::string> folder_name_of(const std::string& target_id, std::int64_t remote_folder_id) {
    // A failed lookup and a folder without a name both end as nullopt: the log entry then goes
    // without a folder name instead of failing.
    auto name = store::get_folder_name_by_remote_id(target_id, remote_folder_id);
    return name ? *name : std::nullopt;
}

// True while the database the upload was reserved from is still the open one.
bool same_database(const db::ClaimedUpload& upload) { return upload.db_generation == db::current_db_generation(); }

// Runs `f` on the blocking pool with the upload's own database pinned: the stores it calls write
// there, whichever user's database is open by then.
template <class F>
auto in_own_database(const db::ClaimedUpload& upload, F f) {
    // Holds `upload` by reference, and the callers' lambdas capture by reference too, so the
    // returned task has to be awaited while all of them are alive. The pin lasts until `f` has
    // returned.
    return rt::run_blocking([&upload, f = std::move(f)]() mutable {
        const db::PinnedPool own(upload.pool);
        return f();
    });
}

// A reservation that carries no pool falls back to the database open now, which may be another
// user's. session_for therefore compares generations before it uses the result.
std::expected<db::DbPool, std::string> own_pool(const db::ClaimedUpload& upload) {
    if (upload.pool) return *upload.pool;
    return db::get_db_pool();
}

// An upload its user's sign-in ended before it was done: its row is "pending" again in that
// user's database, the attempt not counted, and it goes on when that user signs in again.
rt::Task<void> give_back(const db::ClaimedUpload& upload) {
    std::vector<db::ClaimedUpload> one{upload};
    co_await give_back_reservations(std::move(one));
}

// An absent number is logged as the text "None", so the field is still there in the line.
log::Field opt_field(std::string name, const std::optional<std::int64_t>& v) {
    return v ? log::Field(std::move(name), *v) : log::Field(std::move(name), "None");
}

// While a transfer runs, its row shows a sign of life every minute, so the stalled-upload
// recovery never hands a live upload to a second worker. The transfer's end cancels the wait
// (on the keep-alive's own strand, and only the wait: a sign of life being written runs to its
// end) and is awaited: a finished upload leaves no sleeping task behind, however many finish
// within the minute.
constexpr std::chrono::seconds kKeepAliveInterval{60};

// Counts keep-alive tasks from just before their spawn until their completion handler runs.
std::atomic<std::size_t> g_keep_alives_running{0};

// Shared by a transfer and its keep-alive task. `done` is atomic because stop_keep_alive sets it
// from outside the strand; the signal is emitted on the strand.
struct KeepAlive {
    explicit KeepAlive(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal cancel;
    std::atomic<bool> done{false};
    bool sleeping = false;  // read and written on the strand only
    // Gets one value from the task's completion handler; stop_keep_alive waits for it.
    std::optional<rt::OneShot<bool>::Receiver> ended;
};

// Takes its arguments by value because it outlives the call that spawns it. Its copy of `k` also
// keeps the cancellation signal alive for as long as the task can be waiting on it.
rt::Task<void> keep_alive(std::string upload_id, std::optional<db::DbPool> database, std::shared_ptr<KeepAlive> k) {
    const std::uint64_t generation = database ? database->generation() : 0;
    // `done` is tested before each wait and again after it, as the transfer may end during either
    // the sleep or the write. A transfer of 150 s shows signs of life at about 60 s and 120 s, and
    // its third wait is cancelled.
    while (!k->done.load()) {
        k->sleeping = true;
        co_await rt::app_clock().sleep_for(kKeepAliveInterval);
        k->sleeping = false;
        // Once another database is open the signs of life stop for the rest of this transfer, even
        // if the first database is opened again later.
        if (k->done.load() || generation != db::current_db_generation()) break;
        // `sleeping` is false during this write, so a stop that arrives now emits no cancellation;
        // the loop condition ends the task after the write.
        co_await rt::run_blocking([&upload_id, &database] {
            const db::PinnedPool own(database);
            (void)db::touch_uploading_row(upload_id);
        });
    }
}

// Tells the wait that stop_keep_alive cut short, which surfaces as operation_aborted, from a real
// failure. `e` must not be null, since rethrowing a null exception_ptr is undefined; the caller
// tests it first.
bool is_cancelled_wait(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& error) {
        return error.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::shared_ptr<KeepAlive> start_keep_alive(asio::any_io_executor ex, std::string upload_id,
                                            std::optional<db::DbPool> database) {
    auto k = std::make_shared<KeepAlive>(std::move(ex));
    auto [tx, rx] = rt::OneShot<bool>::make();
    k->ended.emplace(std::move(rx));
    // Counted before the spawn: the handler that subtracts may run on another thread before this
    // function returns.
    g_keep_alives_running.fetch_add(1);
    asio::co_spawn(k->strand, keep_alive(std::move(upload_id), std::move(database), k),
                   asio::bind_cancellation_slot(k->cancel.slot(), [tx = std::move(tx)](std::exception_ptr e) mutable {
                       // The handler runs after a normal end (null `e`) and after an exception
                       // alike, so the waiter is released in both cases. The count goes down
                       // before the send, so whoever awaited the end reads a count without this
                       // task.
                       if (e && !is_cancelled_wait(e)) rt::report_task_failure("upload keep-alive", e);
                       g_keep_alives_running.fetch_sub(1);
                       tx.send(true);
                   }));
    return k;
}

rt::Task<void> stop_keep_alive(std::shared_ptr<KeepAlive> k) {
    // The flag is set before the post. If the task wakes by itself in between, it sees the flag
    // and ends, and the posted check finds `sleeping` false and emits nothing.
    k->done.store(true);
    // A cancellation signal may not be used from several threads at once, so it is emitted on the
    // strand the task runs on. The captured `k` keeps it alive until then.
    asio::post(k->strand, [k] {
        if (k->sleeping) k->cancel.emit(asio::cancellation_type::terminal);
    });
    // A sign of life being written delays the caller until it is done, so none can reach the row
    // after the outcome has been recorded.
    co_await k->ended->wait();
}

}  // namespace

std::size_t upload_keep_alives_running() { return g_keep_alives_running.load(); }

// Sorts an error text into a class for the log; the first match wins, so the order of the tests
// matters. "TargetNotFound (HTTP 404)" is "target_not_found" and not "http", and "connection
// timeout" is "timeout" and not "network". The tests are plain substring searches: a text with
// "profile" in it counts as "file" unless an earlier test matched.
std::string upload_error_type(std::string_view error) {
    const std::string l = lower_text(error);
    if (contains(l, "targetnotfound")) return "target_not_found";
    if (contains(l, "http") || contains(l, "status")) return "http";
    if (contains(l, "timeout")) return "timeout";
    for (auto w : {"network", "connection", "connect", "dns"})
        if (contains(l, w)) return "network";
    for (auto w : {"file", "arquivo", "not found", "não encontrado"})
        if (contains(l, w)) return "file";
    return "unknown";
}

// Without a board the worker makes one of its own, so sessions_ is never null. Workers of one pool
// have to be given the same board, or each would count outcomes and look for sessions by itself.
WorkerActor::WorkerActor(std::uint64_t worker_id, WorkerMailbox::Receiver receiver, QueueMailbox::Sender queue,
                         MetricsMailbox::Sender metrics, std::shared_ptr<UploadSessionBoard> sessions)
    : worker_id_(worker_id),
      receiver_(std::move(receiver)),
      queue_(std::move(queue)),
      metrics_(std::move(metrics)),
      sessions_(sessions ? std::move(sessions) : std::make_shared<UploadSessionBoard>()) {}

// Returns false for a Stop, which ends the run. Another Start while running changes nothing.
bool WorkerActor::apply(const WorkerMessage& m) { return !std::holds_alternative<WorkerStop>(m); }

rt::Task<void> WorkerActor::run() {
    // Waiting phase: until Start (or Stop / a closed mailbox).
    for (;;) {
        auto m = co_await receiver_.receive();
        if (!m) co_return;
        if (std::holds_alternative<WorkerStop>(*m)) {
            log::debug(kLogTarget, "[Worker] Recebeu parada (não está rodando)",
                       {{"target", kCategory}, {"worker_id", worker_id_}});
            co_return;
        }
        if (std::holds_alternative<WorkerStart>(*m)) break;
    }

    auto& clock = rt::app_clock();
    for (;;) {
        // A Stop waits until the upload in hand is done: the mailbox is read only here.
        bool stop = false;
        // Takes what is waiting without blocking and breaks off at the first Stop; messages behind
        // it stay unread.
        while (auto m = receiver_.try_receive()) {
            if (!apply(*m)) {
                stop = true;
                break;
            }
        }
        if (stop) {
            log::debug(kLogTarget, "[Worker] Parando processamento", {{"target", kCategory}, {"worker_id", worker_id_}});
            co_return;
        }
        auto& services = upload_services();
        // Without the hook, no scan counts as running.
        const std::uint64_t scans = services.active_scans ? services.active_scans() : 0;
        // Signed out, and the next user's database not open yet: nobody's uploads can go. Nor
        // while the database holds its writes for a full disk: a new upload's rows could not be
        // written (those in hand finish their transfer and wait for theirs).
        if (uploads_paused_flag().load() || scans != 0 || !http::session_open() ||
            db::writes_held()) {
            // After the pause the loop starts over with the mailbox, so a Stop sent to an idle
            // worker is seen within about one pause.
            co_await clock.sleep_for(kWorkerIdlePause);
            continue;
        }
        // Each request gets a one-shot of its own, so a reply cannot be mistaken for the answer to
        // an earlier request.
        auto [reply_tx, reply_rx] = rt::OneShot<std::optional<db::ClaimedUpload>>::make();
        if (!queue_.send(RequestUpload{worker_id_, std::move(reply_tx)})) {
            log::error(kLogTarget, fmt::format("[Worker] Erro ao enviar mensagem para QueueActor: {}", rt::kChannelClosed),
                       {{"target", kCategory}, {"worker_id", worker_id_}, {"error", rt::kChannelClosed}});
            // The pause keeps a closed queue mailbox from turning this loop into a busy one; the
            // worker goes on until it is stopped.
            co_await clock.sleep_for(kWorkerIdlePause);
            continue;
        }
        auto reply = co_await reply_rx.wait();
        // Two layers: the outer one is empty when no reply came at all, the inner one when the
        // queue had nothing to hand out. Both lead to a pause and a new request.
        if (!reply || !*reply) {
            co_await clock.sleep_for(kWorkerIdlePause);
            continue;
        }
        // The coroutines below take the upload by reference. This local lives until `within` has
        // been awaited, which keeps those references valid through the transfer and the error
        // handling.
        const db::ClaimedUpload upload = std::move(**reply);
        // The upload is the work of the user whose database it came from, while they are
        // signed in: its log rows and notices go there.
        auto step = process_and_settle(upload);
        co_await rt::within(http::user_work_for(upload.pool), std::move(step));
    }
}

rt::Task<void> WorkerActor::process_and_settle(const db::ClaimedUpload& upload) {
    // process_upload has released its hold on the session by the time it returns, so the session
    // may end while handle_error is still running.
    auto result = co_await process_upload(upload);
    if (!result) co_await handle_error(upload, result.error());
}

rt::Task<std::expected<void, std::string>> WorkerActor::process_upload(const db::ClaimedUpload& upload) {
    using Result = std::expected<void, std::string>;
    auto& services = upload_services();
    // The sign-in may have changed between the reservation and this point. An upload given back
    // counts as handled: the empty result keeps handle_error, with its notice, out of it.
    if (!same_database(upload)) {
        log_other_database(upload, "antes do envio");
        co_await give_back(upload);
        co_return Result{};
    }
    // Until the outcome's rows are written the session stays open, whatever the queue shows.
    const UploadSessionBoard::Outcome writing = sessions_->begin_outcome(upload.db_generation);
    co_await open_session_if_none(upload);
    // Taken after the session has been opened, so the time spent opening it is not part of the
    // upload's duration.
    const auto start = rt::app_clock().now();
    const std::string started_at = utc_now_text();
    log::info(kLogTarget, "[Worker] Iniciando processamento de upload",
              {{"target", kCategory},
               {"worker_id", worker_id_},
               {"upload_id", upload.id},
               {"target_id", upload.target_id},
               {"file_name", upload.file_name},
               {"file_size", upload.file_size},
               opt_field("file_id", upload.file_id),
               opt_field("folder_id", upload.folder_id)});

    // A missing hook is treated as a missing token, and the transfer is not tried.
    auto token = services.get_auth_token ? services.get_auth_token()
                                         : std::expected<std::string, std::string>(std::unexpect, "Token não encontrado");
    if (!token) {
        log::warn(kLogTarget, "[Worker] Token não encontrado, pulando upload (usuário não está logado)",
                  {{"target", kCategory},
                   {"worker_id", worker_id_},
                   {"upload_id", upload.id},
                   {"file_name", upload.file_name},
                   {"error", token.error()}});
        co_await in_own_database(upload, [&] {
            log_upload_event(upload, "upload.failed", "error", std::string("Usuário não está autenticado"), {}, {});
        });
        co_return Result(std::unexpect, "Token não encontrado (logout)");
    }

    // One trip to the blocking pool checks the file and prepares the started entry. nullopt means
    // the file is missing, not that the entry failed.
    std::optional<StartedLog> present = co_await log_started_if_present(upload);
    if (!present) {
        log::warn(kLogTarget, "[Worker] Arquivo não encontrado (foi deletado durante processamento)",
                  {{"target", kCategory},
                   {"worker_id", worker_id_},
                   {"upload_id", upload.id},
                   {"target_id", upload.target_id},
                   {"file_name", upload.file_name},
                   {"file_path", upload.file_path}});
        auto pool = own_pool(upload);
        if (!pool) co_return Result(std::unexpect, pool.error());
        // The row is marked before anyone is told. The notice and the log entry below follow only
        // once "failed" has been written.
        auto marked = co_await rt::run_blocking(
            [&] { return db::update_status(*pool, upload.id, "failed", 0, std::string(kFileGone)); });
        if (!marked) {
            // fail_again takes over with the first error. If it gives up as well, its error is
            // returned in place of the missing-file text, and the notice and the log entry are
            // left out.
            auto again = fail_again(upload, std::string(kFileGone), marked.error());
            marked = co_await std::move(again);
        }
        if (!marked) co_return Result(std::unexpect, marked.error());
        co_await in_own_database(upload, [&] {
            if (services.notify_upload_error)
                services.notify_upload_error(upload.file_path, upload.file_name, upload.file_size, upload.target_id,
                                             std::string(kFileGone));
            log_upload_event(upload, "upload.failed", "error", std::string(kFileGone), {}, {});
        });
        co_return Result(std::unexpect, std::string(kFileGone));
    }

    StartedLog started = std::move(*present);
    if (services.enqueue_notification)
        services.enqueue_notification("uploading", upload.file_path, upload.file_name, upload.file_size,
                                      upload.target_id);

    transport::UploadRequest request{upload.folder_id,  upload.target_id, std::string(db::target_type_or_album(upload)),
                                     upload.file_path,  media_or_photo(upload), upload.id,
                                     upload.storage_name, upload.registration_sent, upload.db_generation,
                                     upload.pool,       upload.upload_started_at};
    // No temporaries beside a co_await (g++ 12 may destroy them twice).
    std::expected<std::int64_t, std::string> sent(std::unexpect, "Upload indisponível");
    // Without a transport hook `sent` keeps the error it was set up with, and the upload takes the
    // failure path like any other.
    if (services.upload_file) {
        const auto ex = co_await boost::asio::this_coro::executor;
        // The keep-alive spans the transfer alone and has ended before the result is looked at, so
        // every branch below finds no other writer of signs of life for this upload.
        auto alive = start_keep_alive(ex, upload.id, upload.pool);
        sent = co_await services.upload_file(std::move(request));
        co_await stop_keep_alive(alive);
    }
    // The outcome's rows come after the started entry, also where they are not batched.
    co_await settle(started);

    // The outcome is recorded by plain functions on the blocking pool: their database writes
    // must not hold a run-time thread, and coroutine bodies stay small. Every row goes to the
    // upload's own database.
    const std::int64_t duration_ms = elapsed_ms(start);
    // Ended by a change of sign-in: not a failure of the file. Nor is any failure met while
    // another user's database was opened: the upload waits for its own user again.
    if (!sent && (sent.error() == http::kSessionChanged || !same_database(upload))) {
        // The two cases differ only in their log line. A transfer that succeeded does not come
        // here, even with another database open: giving it back would queue a file that is already
        // stored.
        if (same_database(upload))
            log::info(kLogTarget, "[Worker] Sessão do usuário mudou; upload volta à fila do seu usuário",
                      {{"target", kCategory}, {"worker_id", worker_id_}, {"upload_id", upload.id}});
        else
            log_other_database(upload, "após o envio");
        co_await give_back(upload);
        co_return Result{};
    }
    // A row of the upload's own that the disk could not take (its registration mark): the
    // failure is this computer's, not the file's. Once the disk takes writes again the upload
    // goes back to the queue, its attempt not counted; what the service already has is found
    // there by the next attempt, never sent twice.
    if (!sent && is_disk_full_error(sent.error()) &&
        (db::writes_held() || sent.error().starts_with(kRegistrationNotMarked))) {
        // Both parts of the condition count. A disk-full error met while writes are not held, and
        // without the registration text at its front, is treated as an ordinary failure by
        // record_failure.
        log::warn(kLogTarget,
                  "[Worker] Disco cheio durante o upload; volta à fila quando houver espaço",
                  {{"target", kCategory},
                   {"worker_id", worker_id_},
                   {"upload_id", upload.id},
                   {"error", sent.error()}});
        mark_disk_full();
        // Giving the upload back is itself a database write, so it has to come after the wait.
        // Meanwhile the worker asks for no other upload, and `writing` keeps the session open.
        co_await db::wait_for_disk_space();
        co_await give_back(upload);
        co_return Result{};
    }
    // Stored and registered, also when another user has signed in since: the completion is
    // written into its own user's database, and told to nobody else (announce_success).
    Result outcome;
    if (!sent) {
        // `unwritten` carries the row's message and the write error out of record_failure. That
        // function runs on the blocking pool and cannot await, so the repeated write is started
        // here.
        std::string e = sent.error();
        std::optional<std::pair<std::string, std::string>> unwritten;
        outcome =
            co_await in_own_database(upload, [&] { return record_failure(upload, e, started_at, duration_ms, unwritten); });
        if (unwritten) {
            // Its result is dropped: `outcome` already holds the transfer's own error, which
            // handle_error needs to choose between clean-up and notice.
            auto again = fail_again(upload, std::move(unwritten->first), std::move(unwritten->second));
            (void)co_await std::move(again);
        }
    } else {
        const std::int64_t remote_id = *sent;
        // Gets `start` and not duration_ms, because the success path measures the time again as it
        // writes its rows.
        outcome = co_await record_success(upload, remote_id, started_at, start);
    }
    co_return outcome;
}

// Blocking, and expects the upload's database to be pinned by the caller. It returns `e` unchanged
// even where the row gets another text, since handle_error looks for "TargetNotFound" in it.
std::expected<void, std::string> WorkerActor::record_failure(const db::ClaimedUpload& upload, const std::string& e,
                                                             const std::string& started_at, std::int64_t duration_ms,
                                                             std::optional<std::pair<std::string, std::string>>& unwritten) {
    if (is_disk_full_error(e)) mark_disk_full();
    std::vector<log::Field> fields{{"target", kCategory},
                                   {"worker_id", worker_id_},
                                   {"upload_id", upload.id},
                                   {"target_id", upload.target_id},
                                   {"file_name", upload.file_name},
                                   {"file_size", upload.file_size},
                                   {"file_path", upload.file_path},
                                   {"media_type", media_or_photo(upload)},
                                   opt_field("folder_id", upload.folder_id),
                                   {"retries", upload.retries},
                                   {"duration_ms", duration_ms},
                                   {"error", e},
                                   {"error_type", upload_error_type(e)}};
    if (is_expected_error(e))
        log::warn(kLogTarget, fmt::format("[Worker] Upload falhou (aviso local, rede ou ausência de recurso): {}", e),
                  std::move(fields));
    else
        log::error(kLogTarget, fmt::format("[Worker] Upload falhou: {}", e), std::move(fields));

    const bool target_gone = contains(e, "TargetNotFound");
    std::string stored = e;
    if (target_gone) {
        // The row gets a readable text in place of the raw error. For target 42 without a known
        // name it ends in "ID 42".
        auto name = target_name_of(upload.target_id);
        stored = fmt::format("Album/Evento não encontrado na API: {}", name ? *name : fmt::format("ID {}", upload.target_id));
    }
    if (auto pool = own_pool(upload)) {
        if (auto marked = db::update_status(*pool, upload.id, "failed", 0, stored); !marked)
            unwritten.emplace(stored, marked.error());
    }
    // A missing target gets neither a business log entry nor a metric row; handle_error cleans up
    // the target instead.
    if (target_gone) return std::unexpected(e);

    log_upload_event(upload, "upload.failed", "error", e, {}, {});
    // A failed transfer is recorded with 0 bytes and speed 0.0, however much of it was sent, but
    // with its real duration.
    record_upload_metric(upload, started_at, utc_now_text(), duration_ms, 0, 0.0, "failed", e);
    return std::unexpected(e);
}

// The result has three forms. nullopt: the file is missing. An empty StartedLog: there is nothing
// to wait for. A filled one: the row is queued, and the caller has to pass it to settle before it
// writes outcome rows.
rt::Task<std::optional<WorkerActor::StartedLog>> WorkerActor::log_started_if_present(const db::ClaimedUpload& upload) {
    auto& services = upload_services();
    auto pool = own_pool(upload);
    // Batching needs all three hooks: one builds the row, one follows up a batched write, and
    // persist_upload_log serves when the write has to run alone. Without them, or without a pool,
    // the entry is written at once.
    const bool batched = services.upload_log_row && services.upload_log_written && services.persist_upload_log && pool;
    // Shared with the closures below, which can run after this coroutine has returned. `written`
    // starts out as an error, so a write that was never run reads as failed and not as done.
    struct Entry {
        std::optional<std::pair<UploadLogDetails, std::string>> entry;
        std::optional<records::LogRow> row;
        std::expected<void, std::string> written{std::unexpect, std::string(db::kBatchedWriteNotRun)};
        bool noted = false;  // by `persist_upload_log` itself
    };
    auto state = std::make_shared<Entry>();
    bool exists = false;
    auto prepare = [&] {
        std::error_code ec;
        // An error while checking counts as a missing file too.
        exists = std::filesystem::exists(upload.file_path, ec) && !ec;
        if (!exists) return;
        if (!batched) {
            log_upload_event(upload, "upload.started", "info", std::nullopt, {}, {});
            return;
        }
        state->entry = upload_log_entry(upload, "upload.started", "info", std::nullopt, {}, {});
        if (state->entry)
            state->row = services.upload_log_row("upload.started", state->entry->first, state->entry->second);
    };
    co_await in_own_database(upload, std::move(prepare));
    if (!exists) co_return std::nullopt;
    if (!batched) co_return StartedLog{};
    if (!state->row) {
        // Treated as in log_upload_event: no entry to write clears the disk-full mark.
        clear_disk_full();
        co_return StartedLog{};
    }
    // Its own row in the transaction the other workers' writes of the moment share.
    db::BatchedWrite write;
    // The result is both returned and kept: the batch learns of a failed insert from the return
    // value, and `told` reads it later from `written`.
    write.in_batch = [state](sqlite3* db) {
        state->written = db::insert_log_row(db, *state->row);
        return state->written;
    };
    // persist_upload_log takes care of its own follow-up. `noted` keeps `told` from calling
    // upload_log_written a second time for the same entry.
    write.alone = [state] {
        state->written =
            upload_services().persist_upload_log("upload.started", state->entry->first, state->entry->second);
        state->noted = true;
    };
    StartedLog started;
    // Only queued, not awaited: the transfer starts without waiting for the commit.
    started.committed = db::queue_in_batch(std::move(*pool), std::move(write));
    // Reads the shared state without a lock, so it may run only after the wait in settle has shown
    // that the write is over.
    started.told = [state] {
        if (!state->noted) upload_services().upload_log_written(state->written);
        note_upload_log_written(state->written);
    };
    co_return started;
}

rt::Task<void> WorkerActor::settle(StartedLog& started) {
    // No committed handle means nothing was queued, and then `told` is empty as well and must not
    // be called. Where there is one, the value of the wait is dropped, because the write's result
    // sits in the shared state.
    if (!started.committed) co_return;
    (void)co_await started.committed->wait();
    started.told();
}

namespace {

// The same speed for three uses: `mbps` in units of 1048576 bytes per second for the log line,
// `bps` in whole bytes per second for the business log, `per_sec` as a floating-point number for
// the metric row.
struct Speeds {
    double mbps = 0.0;
    std::optional<std::int64_t> bps;
    double per_sec = 0.0;
};

Speeds speeds_for(const db::ClaimedUpload& upload, std::int64_t d) {
    Speeds sp;
    // A transfer measured at 0 ms has no usable speed: the numbers stay 0 and `bps` stays absent,
    // and nothing is divided by zero.
    if (d <= 0) return sp;
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(upload.file_size, 0));
    // For 10485760 bytes in 2000 ms, `mbps` is 10 / 2 = 5.0, while `bps` and `per_sec` are both
    // 5242880.
    sp.mbps = static_cast<double>(upload.file_size) / 1048576.0 / (static_cast<double>(d) / 1000.0);
    // Multiplying before dividing keeps the precision of the whole-number result. A size above a
    // thousandth of the 64-bit maximum is capped, because the product would wrap round to a small
    // number.
    const std::uint64_t product =
        size > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max() : size * 1000;
    const std::uint64_t bps = product / static_cast<std::uint64_t>(d);
    // A result beyond the signed range leaves `bps` absent; the capped product over 1 ms is such a
    // case.
    if (bps <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        sp.bps = static_cast<std::int64_t>(bps);
    sp.per_sec = static_cast<double>(upload.file_size) * 1000.0 / static_cast<double>(d);
    return sp;
}

}  // namespace

void WorkerActor::announce_success(const db::ClaimedUpload& upload, std::int64_t duration_ms) {
    // Another user is signed in now: the completion is in its own user's database, and neither
    // that user's notice nor this transfer's figures belong to the one signed in.
    if (!same_database(upload)) return;
    auto& services = upload_services();
    if (services.enqueue_notification)
        services.enqueue_notification("completed", upload.file_path, upload.file_name, upload.file_size,
                                      upload.target_id);
    // A negative size counts as 0, since a plain cast would turn -1 into 18446744073709551615
    // bytes.
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(upload.file_size, 0));
    // A closed metrics mailbox loses only this transfer's figures; the upload stays completed.
    if (!metrics_.send(UploadRecorded{size, static_cast<std::uint64_t>(duration_ms)}))
        log::error(kLogTarget, fmt::format("[WorkerActor] - deu erro ao enviar pro MetricsActor: {}", rt::kChannelClosed));
}

rt::Task<std::expected<void, std::string>> WorkerActor::record_success(const db::ClaimedUpload& upload,
                                                                       std::int64_t remote_id,
                                                                       const std::string& started_at,
                                                                       std::chrono::steady_clock::time_point start) {
    auto& services = upload_services();
    // The "done" row, its business log entry and its metric row in one transaction, which the
    // completions of other workers at the same moment share: each commit waits for the write lock
    // that every worker shares.
    if (services.upload_log_row && services.upload_log_written) {
        // Gathered on the blocking pool and carried back, so that the figures used for the notice
        // and the final log line are those of the log entry.
        struct Prepared {
            std::int64_t duration_ms = 0;
            Speeds speeds;
            db::CompletionRecords records;
        };
        auto prepare = [&] {
            log_success(upload, remote_id);
            Prepared p;
            p.duration_ms = elapsed_ms(start);
            p.speeds = speeds_for(upload, p.duration_ms);
            auto entry = upload_log_entry(upload, "upload.completed", "success", std::nullopt, p.duration_ms,
                                          p.speeds.bps);
            if (entry) p.records.log = services.upload_log_row("upload.completed", entry->first, entry->second);
            // The duration is read a second time here and may be a little above the one in the log
            // entry; the speed comes from the first reading.
            p.records.metric = upload_metric(upload, started_at, utc_now_text(), elapsed_ms(start), upload.file_size,
                                             p.speeds.per_sec, "success", std::nullopt);
            // This may open a session if the attempt at the start of the upload failed. If none
            // can be had, the metric is dropped and the completion is still written.
            if (auto session = session_for(upload); !session) {
                log::warn(kLogTarget, fmt::format("[WorkerActor] - erro ao registrar métrica de upload: {}", session.error()));
                p.records.metric.reset();
            }
            // Asked at the moment the row is written, not now. It captures the board's shared_ptr
            // and the generation by value, so it depends on neither this worker nor the upload.
            p.records.metric_session = [sessions = sessions_, generation = upload.db_generation] {
                return sessions->current_for(generation);
            };
            return p;
        };
        Prepared prepared = co_await in_own_database(upload, std::move(prepare));
        auto pool = own_pool(upload);
        if (!pool) co_return std::unexpected(std::move(pool.error()));
        std::string upload_id = upload.id;
        // Read now because the records are moved into the call below.
        const bool metric_asked = prepared.records.metric.has_value();
        // Three results are possible. An error sends the completion to complete_again, a filled
        // value means the rows were committed together, and an empty one means nothing was written
        // and the rows are tried one by one.
        auto together = co_await db::mark_upload_completed_in_batch(std::move(*pool), std::move(upload_id), remote_id,
                                                                    std::move(prepared.records));
        if (!together) {
            auto again = complete_again(upload, remote_id, started_at, start, std::move(together.error()));
            co_return co_await std::move(again);
        }
        if (*together) {
            // Notices and log lines only: no reason to go back to the blocking pool for them.
            announce_success(upload, prepared.duration_ms);
            const auto& written = **together;
            if (written.log) {
                services.upload_log_written(*written.log);
                note_upload_log_written(*written.log);
            }
            // A metric dropped in `prepare` has already been logged there. This warning is for one
            // that was handed over but found no session when it was written.
            if (!written.metric && metric_asked)
                log::warn(kLogTarget, fmt::format("[WorkerActor] - sem sessão ativa, pulando registro de métrica para {}",
                                                  upload.file_name));
            else if (written.metric && !*written.metric)
                log::warn(kLogTarget,
                          fmt::format("[WorkerActor] - erro ao registrar métrica de upload: {}", written.metric->error()));
            log::info(kLogTarget, fmt::format("[WorkerActor] - worker {} terminou: {} ({:.2f} MB/s)", worker_id_,
                                              upload.file_name, prepared.speeds.mbps));
            co_return std::expected<void, std::string>{};
        }
        // Nothing was written: each row on its own, as below.
        auto rows_alone = [&] { return record_success_alone(upload, remote_id, started_at, start); };
        // log_success is not called on this path, as `prepare` has already done so.
        auto alone = co_await in_own_database(upload, std::move(rows_alone));
        // An error can only come from marking the row, because finish_success_alone returns none.
        // Nothing after the mark has happened yet, so complete_again does not repeat a notice or a
        // log entry.
        if (alone) co_return alone;
        auto again = complete_again(upload, remote_id, started_at, start, std::move(alone.error()));
        co_return co_await std::move(again);
    }
    // Used when the hooks for a batched log row are not set; here log_success has not run yet.
    auto each_alone = [&] {
        log_success(upload, remote_id);
        return record_success_alone(upload, remote_id, started_at, start);
    };
    auto alone = co_await in_own_database(upload, std::move(each_alone));
    if (alone) co_return alone;
    auto again = complete_again(upload, remote_id, started_at, start, std::move(alone.error()));
    co_return co_await std::move(again);
}

rt::Task<std::expected<void, std::string>> WorkerActor::complete_again(const db::ClaimedUpload& upload,
                                                                       std::int64_t remote_id,
                                                                       const std::string& started_at,
                                                                       std::chrono::steady_clock::time_point start,
                                                                       std::string error) {
    std::string id = upload.id;
    // Holds copies of all it needs and moves nothing out of them, so it can be run again. It pins
    // the database itself because it does not go through in_own_database.
    std::function<std::expected<void, std::string>()> write = [id, remote_id, pool = upload.pool] {
        const db::PinnedPool own(pool);
        return db::mark_upload_completed(id, remote_id);
    };
    auto rewrite = db::write_outcome_until_landed("queue.mark_upload_completed", std::move(error),
                                                  upload.db_generation, std::move(write));
    auto landed = co_await std::move(rewrite);
    // If the write is given up, the completion is not announced, and its log entry and metric row
    // are left out.
    if (!landed) co_return std::unexpected(std::move(landed.error()));
    // Comes after the mark has landed, so no completion is announced that the database does not
    // show.
    auto rest = [&] { return finish_success_alone(upload, started_at, start); };
    co_return co_await in_own_database(upload, std::move(rest));
}

// `message` is the text to store in the row, `error` the failure of the first attempt at storing
// it.
rt::Task<std::expected<void, std::string>> WorkerActor::fail_again(const db::ClaimedUpload& upload,
                                                                   std::string message, std::string error) {
    std::string id = upload.id;
    std::function<std::expected<void, std::string>()> write =
        [id, message = std::move(message), own = upload.pool]() -> std::expected<void, std::string> {
        const db::PinnedPool pinned(own);
        // Fetched anew on each run, and only after the pin is in place; the other order could pick
        // the database of whoever is signed in now.
        auto pool = db::get_db_pool();
        if (!pool) return std::unexpected(pool.error());
        return db::update_status(*pool, id, "failed", 0, message);
    };
    auto rewrite =
        db::write_outcome_until_landed("queue.update_status", std::move(error), upload.db_generation, std::move(write));
    co_return co_await std::move(rewrite);
}

void WorkerActor::log_success(const db::ClaimedUpload& upload, std::int64_t remote_id) const {
    // Runs once per completion, either in `prepare` or in `each_alone`, so falling back from the
    // batch to single rows does not log the success twice.
    clear_disk_full();
    log::info(kLogTarget, "[Worker] Upload concluído com sucesso",
              {{"target", kCategory},
               {"worker_id", worker_id_},
               {"upload_id", upload.id},
               {"target_id", upload.target_id},
               {"file_name", upload.file_name},
               {"file_size", upload.file_size},
               {"remote_id", remote_id}});
    log::debug(kLogTarget, "[Worker] Marcando upload como concluído",
               {{"target", kCategory},
                {"worker_id", worker_id_},
                {"upload_id", upload.id},
                {"target_id", upload.target_id},
                {"file_name", upload.file_name},
                {"remote_id", remote_id}});
}

std::expected<void, std::string> WorkerActor::record_success_alone(const db::ClaimedUpload& upload,
                                                                   std::int64_t remote_id,
                                                                   const std::string& started_at,
                                                                   std::chrono::steady_clock::time_point start) {
    // The mark comes first and a failure stops here: the steps after it would announce an upload
    // whose row does not say it is done.
    if (auto done = db::mark_upload_completed(upload.id, remote_id); !done) return std::unexpected(done.error());
    return finish_success_alone(upload, started_at, start);
}

// Needs the row to be marked as completed already and the upload's database to be pinned, which
// both callers see to. A log entry or metric row that cannot be written is only logged, so the
// result is success in every case.
std::expected<void, std::string> WorkerActor::finish_success_alone(const db::ClaimedUpload& upload,
                                                                   const std::string& started_at,
                                                                   std::chrono::steady_clock::time_point start) {
    const std::int64_t d = elapsed_ms(start);
    announce_success(upload, d);
    const Speeds sp = speeds_for(upload, d);
    log_upload_event(upload, "upload.completed", "success", std::nullopt, d, sp.bps);
    record_upload_metric(upload, started_at, utc_now_text(), elapsed_ms(start), upload.file_size, sp.per_sec,
                         "success", std::nullopt);
    log::info(kLogTarget, fmt::format("[WorkerActor] - worker {} terminou: {} ({:.2f} MB/s)", worker_id_,
                                      upload.file_name, sp.mbps));
    return {};
}

rt::Task<void> WorkerActor::handle_error(const db::ClaimedUpload& upload, const std::string& e) {
    if (is_disk_full_error(e)) mark_disk_full();
    log::debug(kLogTarget, "[Worker] Erro ao processar upload (já logado por process_upload)",
               {{"target", kCategory}, {"worker_id", worker_id_}, {"upload_id", upload.id}, {"error", e}});
    // The notice and the clean-up would reach the user signed in now, who is not this upload's.
    if (!same_database(upload)) co_return;
    auto& services = upload_services();
    // For a missing target the clean-up takes the place of the error notice. Without a known name,
    // target 7 is shown as "Álbum/Evento ID 7".
    if (contains(e, "TargetNotFound")) {
        auto name = target_name_of(upload.target_id);
        std::string display = name ? *name : fmt::format("Álbum/Evento ID {}", upload.target_id);
        if (services.cleanup_target_not_found) co_await services.cleanup_target_not_found(upload.target_id, display);
        co_return;
    }
    if (services.notify_upload_error)
        services.notify_upload_error(upload.file_path, upload.file_name, upload.file_size, upload.target_id, e);
}

// Builds the message and the details but writes nothing, so the batched and the direct paths
// produce the same entry. An unknown event type gives nullopt; `level_word` serves only in the
// warning about it.
std::optional<std::pair<UploadLogDetails, std::string>> WorkerActor::upload_log_entry(
    const db::ClaimedUpload& upload, const std::string& event_type, const std::string& level_word,
    const std::optional<std::string>& error, std::optional<std::int64_t> duration, std::optional<std::int64_t> speed) {
    std::string message;
    if (event_type == "upload.started") {
        message = fmt::format("Upload iniciado: {}", upload.file_name);
    } else if (event_type == "upload.completed") {
        message = fmt::format("Upload concluído: {}", upload.file_name);
    } else if (event_type == "upload.failed") {
        message = error ? fmt::format("Upload falhou: {} - {}", upload.file_name, *error)
                        : fmt::format("Upload falhou: {}", upload.file_name);
    } else {
        log::warn(kLogTarget, fmt::format("Evento de log desconhecido: {} / {}", event_type, level_word));
        return std::nullopt;
    }
    UploadLogDetails d;
    d.file_id = upload.file_id;
    d.upload_id = upload.id;
    d.file_name = upload.file_name;
    d.file_size = upload.file_size;
    d.media_type = media_or_photo(upload);
    d.target_id = upload.target_id;
    d.target_name = target_name_of(upload.target_id);
    d.target_type = std::string(db::target_type_or_album(upload));
    d.folder_id = upload.folder_id;
    // This lookup reads the database, so the function belongs inside in_own_database; elsewhere
    // the name could come from another user's folders.
    if (upload.folder_id) d.folder_name = folder_name_of(upload.target_id, *upload.folder_id);
    d.monitoring_id = upload.monitoring_id;
    d.checksum = upload.checksum;
    d.retries = upload.retries;
    d.error = error;
    d.duration_ms = duration;
    d.upload_speed_bps = speed;
    return std::pair<UploadLogDetails, std::string>(std::move(d), std::move(message));
}

// Turns a write result into the disk-full mark and a log line. It returns nothing, because a lost
// log entry must not fail the upload. A full disk and a busy database are expected to pass and are
// logged as warnings; other failures are logged as errors.
void WorkerActor::note_upload_log_written(const std::expected<void, std::string>& written) {
    if (written) {
        clear_disk_full();
    } else if (is_disk_full_error(written.error())) {
        mark_disk_full();
        log::warn(kLogTarget, fmt::format("Erro ao persistir log de upload (disco cheio): {}", written.error()));
    } else if (is_db_busy_error(written.error())) {
        log::warn(kLogTarget, fmt::format("Erro ao persistir log de upload (transitório): {}", written.error()));
    } else {
        log::error(kLogTarget, fmt::format("Erro ao persistir log de upload: {}", written.error()));
    }
}

void WorkerActor::log_upload_event(const db::ClaimedUpload& upload, const std::string& event_type,
                                   const std::string& level_word, const std::optional<std::string>& error,
                                   std::optional<std::int64_t> duration, std::optional<std::int64_t> speed) {
    auto entry = upload_log_entry(upload, event_type, level_word, error, duration, speed);
    if (!entry) {
        clear_disk_full();
        return;
    }
    auto& services = upload_services();
    // Without the hook the entry counts as failed, and note_upload_log_written reports it like any
    // other write error.
    auto written = services.persist_upload_log
                       ? services.persist_upload_log(event_type, entry->first, entry->second)
                       : std::expected<void, std::string>(std::unexpect, "registro de eventos indisponível");
    note_upload_log_written(written);
}

db::UploadMetric WorkerActor::upload_metric(const db::ClaimedUpload& upload, const std::string& started_at,
                                            const std::string& ended_at, std::int64_t duration_ms, std::int64_t bytes,
                                            double speed, const std::string& status,
                                            const std::optional<std::string>& error) const {
    // Worker ids are unsigned and the column value is signed, so an id beyond the signed maximum
    // is stored as that maximum instead of turning negative.
    const auto worker = static_cast<std::int64_t>(
        std::min<std::uint64_t>(worker_id_, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    // The second value, the session id, is left empty: record_upload_metric fills it in just
    // before its insert, while the batched path supplies a metric_session callback with its
    // records.
    return db::UploadMetric{upload.id,  std::string(), upload.target_id, worker,      upload.file_name,
                            upload.file_size, upload.media_type, started_at, ended_at, duration_ms,
                            bytes, speed, static_cast<std::int64_t>(upload.retries), status, error};
}

void WorkerActor::record_upload_metric(const db::ClaimedUpload& upload, const std::string& started_at,
                                       const std::string& ended_at, std::int64_t duration_ms, std::int64_t bytes,
                                       double speed, const std::string& status,
                                       const std::optional<std::string>& error) const {
    // The session current now, not the one current when the upload began; only one of the
    // upload's own database.
    auto session = session_for(upload);
    // Without a session the metric is skipped with a warning, and the upload's outcome stands.
    if (!session) {
        log::warn(kLogTarget, fmt::format("[WorkerActor] - erro ao registrar métrica de upload: {}", session.error()));
        return;
    }
    auto metric = upload_metric(upload, started_at, ended_at, duration_ms, bytes, speed, status, error);
    metric.session_id = std::move(*session);
    auto written = db::insert_upload_metric(metric);
    if (!written)
        log::warn(kLogTarget, fmt::format("[WorkerActor] - erro ao registrar métrica de upload: {}", written.error()));
}

// May open a session row and so may block: the callers run it on the blocking pool. The quick look
// at the board comes first, so a database is touched only when no session is open.
std::expected<std::string, std::string> WorkerActor::session_for(const db::ClaimedUpload& upload) const {
    if (auto open = sessions_->current_for(upload.db_generation)) return *open;
    // None yet (the first upload of its database), or its opening at the start failed.
    auto pool = own_pool(upload);
    if (!pool) return std::unexpected(std::move(pool.error()));
    // With no pool of its own, the upload got the database open now. If that is of another
    // generation, a session opened there would put this user's metric row among another user's.
    if (pool->generation() != upload.db_generation) return std::unexpected(std::string(kNoSession));
    return sessions_->open_for(*pool);
}

rt::Task<void> WorkerActor::open_session_if_none(const db::ClaimedUpload& upload) {
    // The usual case returns here without a trip to the blocking pool.
    if (sessions_->current_for(upload.db_generation)) co_return;
    // A failure is only logged and the upload goes on; session_for tries again when the metric row
    // is due.
    auto opened = co_await rt::run_blocking([this, &upload] { return session_for(upload); });
    if (opened)
        log::debug(kLogTarget, "[Worker] Sessão de upload iniciada",
                   {{"target", kCategory}, {"worker_id", worker_id_}, {"session_id", *opened}});
    else
        log::warn(kLogTarget, "[Worker] Erro ao iniciar sessão de upload",
                  {{"target", kCategory}, {"worker_id", worker_id_}, {"upload_id", upload.id}, {"error", opened.error()}});
}

// `when` is placed in the middle of the sentence, so it has to be a phrase that fits there, such
// as "antes do envio".
void WorkerActor::log_other_database(const db::ClaimedUpload& upload, std::string_view when) const {
    log::warn(kLogTarget, fmt::format("[Worker] Banco de dados trocado {}; upload volta à fila no banco do seu usuário", when),
              {{"target", kCategory}, {"worker_id", worker_id_}, {"upload_id", upload.id}});
}

UploadServices& upload_services() {
    // Created on first use, and every caller gets the same object. The language guards its
    // creation against concurrent first calls, but not later changes to the hooks, so they have to
    // be set before workers read them.
    static UploadServices services;
    return services;
}

}  // namespace orvane::actors
