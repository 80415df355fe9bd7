/*
 * Turns a path found in a monitored folder into database rows and, for accepted media, a checksum
 * request. Each file is screened by name and lstat, classified, recorded, and then skipped, marked
 * as already on the server, or queued. run_pipeline does this for one file and takes a connection
 * for single steps. DiscoveryBatch first classifies a whole list without the database, then stores
 * it in chunks over one kept connection, and sends a file through run_pipeline when its chunk
 * cannot be stored. The work blocks, so the coroutines at the end hand it to rt::run_blocking.
 */
#include "actors/monitoring/discovery/file_processor.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>

#include "actors/monitoring/scanner.hpp"
#include "database/connection.hpp"
#include "database/repositories/targets/discovered_batch.hpp"
#include "database/repositories/targets/discovered_files.hpp"
#include "database/repositories/targets/monitorings.hpp"
#include "database/repositories/targets/target_folders.hpp"
#include "database/repositories/uploads/target_midias_cache.hpp"
#include "database/statement_cache.hpp"
#include "shared/async/clock.hpp"
#include "shared/classifiers.hpp"
#include "shared/log.hpp"
#include "shared/log_hold.hpp"
#include "shared/os_error.hpp"

namespace orvane::monitoring {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileProcessorLog = "app::actors::monitoring::discovery::file_processor";
constexpr std::string_view kDbLog = "app::database::repositories::file_discovery";
constexpr std::string_view kFileProcessorTarget = "monitoring.discovery";
// The comparison is strict: 50 ms stays silent and 51 ms is logged.
constexpr auto kSlowStatement = std::chrono::milliseconds(50);

// Guards the one services object, which is swapped and copied as a whole.
std::mutex g_services_mutex;
DiscoveryServices& services_cell() {
    // Allocated once and never freed, so a worker thread that still runs while the process exits
    // does not meet a destroyed object.
    static auto* s = new DiscoveryServices();
    return *s;
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

// A pooled connection, with the log line of a failed check-out.
std::expected<db::PooledConnection, std::string> checkout(std::string_view operation,
                                                          const std::string* file_name) {
    auto pool = db::get_db_pool();
    // A pool that cannot be had is returned without a log line here; only a failed check-out from
    // an existing pool is logged below.
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (conn) return conn;
    std::vector<log::Field> fields;
    if (file_name) fields.push_back({"file_name", *file_name});
    fields.push_back({"error", conn.error()});
    // A busy database is expected to pass, so it is logged as a warning. The caller gets the same
    // error text in both cases.
    if (is_db_busy_error(conn.error())) {
        log::warn(kDbLog,
                  fmt::format("[Database] - conexão indisponível temporariamente ({})", operation),
                  fields);
    } else {
        log::error(kDbLog,
                   fmt::format("[Database] - deu erro ao pegar conexão do banco ({})", operation),
                   fields);
    }
    return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
}

store::FileRecord to_record(const MediaFileInfo& info) {
    store::FileRecord r;
    r.full_path = info.full_path;
    r.directory_path = info.directory_path;
    r.file_name = info.file_name;
    r.file_mime = info.file_mime;
    r.file_extension = info.file_extension;
    r.media_type = info.media_type;
    r.checksum = info.checksum;
    r.file_size = static_cast<std::int64_t>(info.file_size);
    return r;
}

std::string os_text_of_errno() {
    return os_error_text(errno);
}

// Runs `work` on a connection of its own (the check-out rule).
template <class F>
auto on_statements(std::string_view operation, const std::string* file_name, F&& work)
    -> decltype(work(std::declval<db::StatementCache&>())) {
    using Result = decltype(work(std::declval<db::StatementCache&>()));
    auto conn = checkout(operation, file_name);
    // `work` must return a std::expected whose error can be built from a string, because a failed
    // check-out is returned in that same type and `work` is then never called.
    if (!conn) return Result(std::unexpect, conn.error());
    // Declared after the connection so that it is destroyed first: the prepared statements must be
    // gone before the connection goes back to the pool.
    db::StatementCache own(conn->get());
    return work(own);
}

// The size of a refused file, read as its row is recorded; a file that vanished is not recorded.
std::expected<std::int64_t, std::string> refused_file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return static_cast<std::int64_t>(st.st_size);
    // Read straight after the failed stat; any call in between, even the formatting below, could
    // overwrite errno.
    const std::string e = os_text_of_errno();
    std::string m = fmt::format("Erro ao obter metadata do arquivo {}: {}", path, e);
    const std::vector<log::Field> fields{{"path", path}, {"error", e}};
    // The test runs on the whole message, which ends with the system's error text, so a file that
    // was simply removed can be told from a real failure.
    if (is_expected_error(m)) {
        log::warn(kDbLog,
                  "[Database] - arquivo indisponível ao ler metadata (provavelmente removido)",
                  fields);
    } else {
        log::error(kDbLog, "[Database] - deu erro ao pegar metadata do arquivo", fields);
    }
    return std::unexpected(std::move(m));
}

std::expected<std::int64_t, std::string> insert_file_on(const std::string& path,
                                                        const std::string& directory,
                                                        const std::string& name,
                                                        std::int64_t* size_read = nullptr) {
    // The clock starts before the stat and the check-out, so the slow warning also counts a slow
    // disk or a wait for a connection, not just the statement.
    const auto started = std::chrono::steady_clock::now();
    auto size = refused_file_size(path);
    if (!size) return std::unexpected(std::move(size.error()));
    // Filled as soon as the size is known, even if the insert then fails; callers should use it
    // only when the call succeeds.
    if (size_read) *size_read = *size;
    auto inserted = on_statements(
        "insert_file", &name,
        [&](db::StatementCache& statements) -> std::expected<std::int64_t, std::string> {
            auto id = store::insert_refused_file(statements, path, directory, name, *size);
            if (!id) {
                log::error(kDbLog, "[Database] - deu erro ao buscar file_id após inserção",
                           {{"file_name", name}, {"error", id.error()}});
                return std::unexpected(fmt::format("Erro ao buscar file_id: {}", id.error()));
            }
            return id;
        });
    if (!inserted) return inserted;
    const std::int64_t id = *inserted;
    if (const auto ms = elapsed_ms(started); ms > kSlowStatement.count()) {
        log::warn(kDbLog, "[Database] insert_file demorou mais de 50ms",
                  {{"file_id", id}, {"file_name", name}, {"path", path}, {"duration_ms", ms}});
    }
    return id;
}

std::expected<std::int64_t, std::string> insert_discovered_file_on(const MediaFileInfo& info) {
    const auto started = std::chrono::steady_clock::now();
    auto id = on_statements("insert_discovered_file", &info.file_name,
                            [&](db::StatementCache& statements) {
                                return store::upsert_file(statements, to_record(info));
                            });
    if (!id) return id;
    if (const auto ms = elapsed_ms(started); ms > kSlowStatement.count()) {
        log::warn(kDbLog, "[Database] insert_discovered_file demorou mais de 50ms",
                  {{"file_id", *id},
                   {"file_name", info.file_name},
                   {"path", info.full_path},
                   {"duration_ms", ms}});
    }
    return id;
}

std::expected<std::optional<std::string>, std::string> get_monitoring_file_status_on(
    std::int64_t file_id, const std::string& target_id) {
    return on_statements(
        "get_monitoring_file_status", nullptr,
        [&](db::StatementCache& statements)
            -> std::expected<std::optional<std::string>, std::string> {
            // The outer layer is a failure and the inner one an absent status. run_pipeline takes
            // an absent status as a file that is new to this target.
            auto status = store::monitoring_file_status(statements, file_id, target_id);
            if (!status) {
                log::error(
                    kDbLog, "[Database] - deu erro ao buscar status em monitoring_files",
                    {{"file_id", file_id}, {"target_id", target_id}, {"error", status.error()}});
                return std::unexpected(
                    fmt::format("Erro ao buscar status em monitoring_files: {}", status.error()));
            }
            return status;
        });
}

std::expected<void, std::string> insert_monitoring_file(
    std::int64_t file_id, const std::string& target_id,
    std::optional<std::int64_t> monitoring_id, const std::string& root,
    const std::optional<std::string>& subfolder, const std::optional<std::string>& status) {
    return store::insert_monitoring_file_complete(file_id, target_id, monitoring_id, root,
                                                  subfolder, status);
}

}  // namespace

std::expected<void, ChecksumMessage> MailboxChecksumSender::send(ChecksumMessage message) {
    // Passed without a move so that the message is still here to be given back when the mailbox
    // refuses it.
    if (!sender_.send(message)) return std::unexpected(std::move(message));
    return {};
}

void set_discovery_services(DiscoveryServices services) {
    std::lock_guard lock(g_services_mutex);
    services_cell() = std::move(services);
}

DiscoveryServices discovery_services() {
    // Returns a copy, so a callback runs outside the lock and may itself replace the services. A
    // copy taken before a replacement goes on using the old callbacks.
    std::lock_guard lock(g_services_mutex);
    return services_cell();
}

std::expected<std::int64_t, std::string> insert_file(const std::string& path,
                                                     const std::string& directory,
                                                     const std::string& name) {
    return insert_file_on(path, directory, name);
}

std::expected<std::int64_t, std::string> insert_discovered_file(const MediaFileInfo& info) {
    return insert_discovered_file_on(info);
}

std::expected<std::optional<std::string>, std::string> get_monitoring_file_status(
    std::int64_t file_id, const std::string& target_id) {
    return get_monitoring_file_status_on(file_id, target_id);
}

namespace {

std::expected<FileOutcome, std::string> process_refused(
    const std::string& target_id, const std::string& path,
    const std::string& root, const std::string& directory, const std::string& name,
    std::optional<std::int64_t> monitoring_id, const std::optional<std::string>& subfolder,
    const std::string& reason) {
    std::int64_t size_recorded = 0;
    // The size stored in the file row comes back through `size_recorded` and goes into the refusal
    // record below, so both describe the same reading of a file that may still be growing.
    auto file_id = insert_file_on(path, directory, name, &size_recorded);
    if (!file_id)
        return std::unexpected(fmt::format("Erro ao inserir file inválido: {}", file_id.error()));
    const std::string status(refusal_status(reason));
    // A refused file is reported once, when it is first recorded as it is: the folder's
    // re-listings, rescans and later events of the same write find it known and say nothing.
    auto first = store::record_refused_monitoring_file(*file_id, target_id, monitoring_id, root,
                                                       subfolder, status, size_recorded);
    // Only a refused extension notifies the user. Other refusals are recorded and end as Skipped
    // without a report.
    if (status == "invalid_extension" && first && *first) {
        struct stat st {};
        // The size is read again for the notification and falls back to 0 if the file has gone
        // since it was recorded.
        const std::uint64_t size =
            ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        if (auto report = discovery_services().report_invalid_file) {
            InvalidFileReport r{name, path, size, target_id, invalid_notification_reason(reason)};
            report(r);
        }
    }
    return FileOutcome::Skipped;
}

// A remote file of the same name in the file's remote folder: recorded "in_server".
std::expected<std::optional<FileOutcome>, std::string> check_in_server(
    const std::string& target_id, const std::string& root,
    std::int64_t file_id, std::optional<std::int64_t> monitoring_id,
    const std::optional<std::string>& subfolder, const std::string& name) {
    // Stays empty for a file directly in the root, and the lookup is then made with no folder id.
    // A file in a subfolder needs the cached id of its remote folder; without one, an empty result
    // lets the pipeline go on to queue the file.
    std::optional<std::int64_t> folder_id;
    if (subfolder) {
        const std::string media_type(cache_media_type(name));
        std::optional<std::int64_t> cached;
        if (auto read = store::get_cached_folder_id(target_id, *subfolder, media_type))
            cached = *read;
        if (!cached) return std::optional<FileOutcome>{};  // not cached: no check
        folder_id = *cached;
    }
    auto known = db::TargetMidiasCache::global().contains_file(target_id, folder_id, name);
    if (!known) return std::unexpected(fmt::format("Erro db check server: {}", known.error()));
    if (!*known) return std::optional<FileOutcome>{};
    // This row is what ends the work on later passes: run_pipeline then finds the status
    // "in_server", which is not "valid", and skips the file before it asks the remote cache again.
    auto ins = insert_monitoring_file(file_id, target_id, monitoring_id, root, subfolder,
                                      std::string("in_server"));
    if (!ins) return std::unexpected(fmt::format("Erro insert monitoring: {}", ins.error()));
    return std::optional<FileOutcome>(FileOutcome::InServer);
}

std::expected<FileOutcome, std::string> queue_upload(const std::string& target_id,
                                                     const std::string& root, std::int64_t file_id,
                                                     std::optional<std::int64_t> monitoring_id,
                                                     const MediaFileInfo& info,
                                                     const std::optional<std::string>& subfolder,
                                                     store::ChecksumSender& checksum_sender) {
    const std::string sub = subfolder.value_or(std::string());
    auto sent = store::insert_upload_preparing(file_id, target_id, monitoring_id, to_record(info),
                                               sub, root, checksum_sender);
    if (!sent) return std::unexpected(sent.error());
    // False is still a success and counts as Processed. DiscoveryBatch::process maps
    // `sent_to_checksum` in the same way, so both paths report alike.
    return *sent ? FileOutcome::SentToChecksum : FileOutcome::Processed;
}

// The first steps of both paths, before any classification: a refused or system name ends
// here, and so does an entry that is no media file (a link, FIFO, socket or device) or is empty.
// `st` and `stated` tell the classification what was read; a failed read is left to it.
std::optional<std::expected<FileOutcome, std::string>> screen_entry(const std::string& target_id,
                                                                     const std::string& path,
                                                                     const std::string& name,
                                                                     struct stat& st, bool& stated) {
    // A path that ends in a slash, such as "/a/b/", has an empty file name and fails here. These
    // names are errors, while system names are a quiet skip.
    if (name.empty() || !is_valid_utf8(name)) return std::unexpected(std::string("Nome inválido"));
    if (is_system_file_name(name)) return FileOutcome::Skipped;
    // lstat does not follow links, so a link to a video is seen as a link and skipped by the
    // regular-file test, whatever it points to.
    stated = ::lstat(path.c_str(), &st) == 0;
    if (!stated) return std::nullopt;
    if (!S_ISREG(st.st_mode)) {
        log::debug(kFileProcessorLog, "[Discovery] Entrada ignorada: não é um arquivo regular",
                   {{"target", kFileProcessorTarget}, {"target_id", target_id}, {"path", path}});
        return FileOutcome::Skipped;
    }
    // Nothing is recorded for an empty file, so a later call for the same path, once it has
    // content, goes through all the steps.
    if (st.st_size == 0) return FileOutcome::Skipped;
    return std::nullopt;
}

// The file's folder as text, empty when it has none or it is no valid UTF-8.
std::string directory_of(const fs::path& p) {
    if (p.has_parent_path() && is_valid_utf8(p.parent_path().string())) return p.parent_path().string();
    return {};
}

std::expected<FileOutcome, std::string> run_pipeline(const std::string& target_id,
                                                     const std::string& path,
                                                     const std::string& root,
                                                     store::ChecksumSender& checksum_sender) {
    const fs::path p(path);
    const std::string name = p.filename().string();
    struct stat st {};
    bool stated = false;
    if (auto early = screen_entry(target_id, path, name, st, stated)) return std::move(*early);

    const std::string directory = directory_of(p);
    std::optional<std::int64_t> monitoring_id;
    // A failed lookup is treated like a target without an active monitoring: the id stays empty
    // and the file is still processed.
    if (auto m = store::get_active_monitoring_id(target_id)) monitoring_id = *m;
    const auto subfolder = relative_folder_of(path, root);

    // Reuses the lstat result from the screening when there is one. A null pointer tells the
    // classification that the file could not be read there.
    auto info = classify_media_file_blocking(path, stated ? &st : nullptr);
    if (!info)
        return process_refused(target_id, path, root, directory, name, monitoring_id,
                               subfolder, info.error());

    auto file_id = insert_discovered_file_on(*info);
    if (!file_id) return std::unexpected(fmt::format("Erro ao inserir file: {}", file_id.error()));
    auto status = get_monitoring_file_status_on(*file_id, target_id);
    if (!status)
        return std::unexpected(fmt::format("Erro db check monitoring status: {}", status.error()));
    // A status means that this target already has a row for the file, so no new one is inserted.
    // Only "valid" goes on to the queue; "in_server" or "invalid_extension", for example, ends
    // here as Skipped.
    if (*status) {
        if (**status != "valid") return FileOutcome::Skipped;
        return queue_upload(target_id, root, *file_id, monitoring_id, *info, subfolder,
                            checksum_sender);
    }

    // Asked only for files with no status yet, and before the plain row is written, so that a file
    // already on the server gets "in_server" as its first status and is never queued.
    auto remote = check_in_server(target_id, root, *file_id, monitoring_id, subfolder, name);
    if (!remote) return std::unexpected(remote.error());
    if (*remote) return **remote;

    // The row is written without a status before the upload is prepared. If queueing then fails,
    // the error is returned and this row stays.
    auto ins =
        insert_monitoring_file(*file_id, target_id, monitoring_id, root, subfolder, std::nullopt);
    if (!ins) return std::unexpected(fmt::format("Erro insert monitoring: {}", ins.error()));
    return queue_upload(target_id, root, *file_id, monitoring_id, *info, subfolder,
                        checksum_sender);
}

// Files written in one transaction at most: a commit writes every index page the files
// touched, and the random upload ids touch most pages of their index, so it is shared by many
// files (a call of the scan).
constexpr std::size_t kFilesPerTransaction = kScanFilesPerCall;

std::uint64_t ms_since(std::chrono::steady_clock::time_point since) {
    // Uses the application clock, so `since` must come from rt::app_clock() too. The
    // slow-statement warnings measure with the steady clock through elapsed_ms instead.
    return duration_ms(rt::app_clock().now() - since);
}

TimedOutcome process_alone(const std::string& target_id, const std::string& path,
                           const std::string& root, store::ChecksumSender& checksum_sender) {
    const auto started = rt::app_clock().now();
    auto outcome = run_pipeline(target_id, path, root, checksum_sender);
    return TimedOutcome{std::move(outcome), ms_since(started)};
}

// The database-free part of the pipeline for one file: its answer when that needs no database
// (a refused name, an empty file, a refused file that vanished), else its entry for the store.
// The same steps and the same texts as run_pipeline.
struct Classified {
    // When set, the file is finished and `entry` must not be stored; process() puts only files
    // without an answer on its list for the store.
    std::optional<std::expected<FileOutcome, std::string>> answer;
    store::DiscoveredEntry entry;
    // Prepared here but not sent: whether the user should hear of it is known only after the store
    // tells if the refusal is new.
    std::optional<InvalidFileReport> invalid;
};

Classified classify_for_batch(const std::string& target_id, const std::string& path,
                              const std::string& root) {
    Classified c;
    const fs::path p(path);
    const std::string name = p.filename().string();
    struct stat st {};
    bool stated = false;
    if (auto early = screen_entry(target_id, path, name, st, stated)) {
        c.answer = std::move(*early);
        return c;
    }
    const std::string directory = directory_of(p);
    c.entry.subfolder = relative_folder_of(path, root);
    // Derived from the name, as in check_in_server, and not from the classification, so both paths
    // look for the same remote folder.
    c.entry.check_media_type = std::string(cache_media_type(name));

    auto info = classify_media_file_blocking(path, stated ? &st : nullptr);
    if (info) {
        // `refusal` stays unset, which is what marks the entry as accepted.
        c.entry.file = to_record(*info);
        return c;
    }
    const std::string& reason = info.error();
    auto size = refused_file_size(path);
    if (!size) {
        // Carries the same prefix as process_refused, so a vanished file reads "Erro ao inserir
        // file inválido: Erro ao obter metadata do arquivo ..." on either path.
        c.answer = std::unexpected(fmt::format("Erro ao inserir file inválido: {}", size.error()));
        return c;
    }
    c.entry.file.full_path = path;
    c.entry.file.directory_path = directory;
    c.entry.file.file_name = name;
    c.entry.file.file_size = *size;
    c.entry.refusal = std::string(refusal_status(reason));
    if (*c.entry.refusal == "invalid_extension") {
        struct stat again {};
        const std::uint64_t now_size =
            ::stat(path.c_str(), &again) == 0 ? static_cast<std::uint64_t>(again.st_size) : 0;
        c.invalid =
            InvalidFileReport{name, path, now_size, target_id, invalid_notification_reason(reason)};
    }
    return c;
}

}  // namespace

DiscoveryBatch::DiscoveryBatch(std::string target_id, std::string root,
                               store::ChecksumSender& checksum_sender)
    : target_id_(std::move(target_id)), root_(std::move(root)), checksum_sender_(checksum_sender) {}

DiscoveryBatch::~DiscoveryBatch() = default;

bool DiscoveryBatch::connect() {
    auto pool = db::get_db_pool();
    // Nothing is reported here. On false, process() sends the files through run_pipeline, where
    // each one gets its own error or a later chance at a connection.
    if (!pool) return false;
    // The connection is kept from one chunk to the next: another one would start with a page
    // cache that the last commit made stale, and read every index page again. One of a pool
    // that was replaced since is let go.
    if (conn_ && conn_generation_ != pool->generation()) close();
    if (conn_) return true;
    auto conn = pool->get();
    if (!conn) return false;
    conn_.emplace(std::move(*conn));
    conn_generation_ = pool->generation();
    // Built on the raw handle of the connection just kept, so the two must be replaced together.
    statements_ = std::make_unique<db::StatementCache>(conn_->get());
    return true;
}

void DiscoveryBatch::close() {
    // The statements go first, because they belong to the connection that is released next.
    statements_.reset();
    conn_.reset();
}

std::vector<TimedOutcome> DiscoveryBatch::process(const std::vector<std::string>& paths) {
    const std::size_t n = paths.size();
    // Slot i of these four vectors belongs to paths[i], so the results come back in the order of
    // the input whatever path a file took.
    std::vector<TimedOutcome> results(n);
    std::vector<Classified> classified(n);
    std::vector<std::vector<log::Event>> events(n);
    std::vector<bool> done(n, false);
    std::size_t delivered = 0;

    // Log lines and notifications go out in file order, each file's once its rows stand.
    auto deliver_until = [&](std::size_t end) {
        // Stops at the first unfinished file. With files 0, 1 and 3 done and `end` at 5, it
        // delivers 0 and 1; file 3 waits until file 2 is done.
        for (; delivered < end && done[delivered]; ++delivered) {
            const auto started = rt::app_clock().now();
            for (auto& event : events[delivered]) log::deliver(std::move(event));
            events[delivered].clear();
            if (auto& invalid = classified[delivered].invalid) {
                if (auto report = discovery_services().report_invalid_file) report(*invalid);
            }
            results[delivered].duration_ms += ms_since(started);
        }
    };
    // The file-by-file path for one file, once every file before it stands and has logged.
    auto alone = [&](std::size_t i) {
        // Every earlier file must be done by now, or this stops short and setting `delivered`
        // below would lose their lines. That holds because the store list is worked through in
        // order and the answered files were done beforehand.
        deliver_until(i);
        // run_pipeline classifies the file again and logs and notifies by itself, so the held
        // lines and the pending report are dropped to avoid sending them twice.
        events[i].clear();
        classified[i].invalid.reset();
        const auto ms = results[i].duration_ms;
        results[i] = process_alone(target_id_, paths[i], root_, checksum_sender_);
        // Adds the time already spent on the file: 4 ms of classification and 10 ms here give 14
        // ms.
        results[i].duration_ms += ms;
        done[i] = true;
        // The file has logged directly, so delivery continues with the next one.
        delivered = i + 1;
    };

    // Indexes into `paths`, in rising order. If file 1 of five was answered without the database,
    // this holds 0, 2, 3, 4, and the ranges below count positions in this list.
    std::vector<std::size_t> stored;
    for (std::size_t i = 0; i < n; ++i) {
        const auto started = rt::app_clock().now();
        // Catches the log lines of this one file, so they can be held back until its rows are
        // written and its turn comes.
        log::EventHold hold;
        classified[i] = classify_for_batch(target_id_, paths[i], root_);
        events[i] = hold.take();
        results[i].duration_ms = ms_since(started);
        if (classified[i].answer) {
            results[i].outcome = std::move(*classified[i].answer);
            done[i] = true;
        } else {
            stored.push_back(i);
        }
    }

    const store::InServerTest in_server = [this](std::optional<std::int64_t> folder_id,
                                                 const std::string& name) {
        return db::TargetMidiasCache::global().contains_file(target_id_, folder_id, name);
    };
    // One store call per chunk; a chunk the store refuses is halved until the file at fault is
    // alone, which then takes the file-by-file path.
    auto write = [&](auto& self, std::size_t from, std::size_t to) -> void {
        // Reached with an empty range when no file needed the store. Returning here also keeps the
        // division for `share` away from zero.
        if (from == to) return;
        // Tried again for each range, so a pool that recovers is used from the next chunk on.
        if (!connect()) {
            for (std::size_t k = from; k < to; ++k) alone(stored[k]);
            return;
        }
        std::vector<store::DiscoveredEntry> entries;
        entries.reserve(to - from);
        // Copied, not moved: a refused range is built again from `classified` for each half.
        for (std::size_t k = from; k < to; ++k) entries.push_back(classified[stored[k]].entry);
        const auto started = rt::app_clock().now();
        auto written = store::record_discovered_files(*statements_, target_id_, root_, entries,
                                                      in_server, checksum_sender_);
        if (!written) {
            // With eight files and a bad one at position 5, 0-7 is refused and 0-3 is written; 4-7
            // and then 4-5 are refused, 4 is written, 5 goes alone, and 6-7 is written. The left
            // half goes first to keep file order. An error that is not about the rows would hit
            // the halves too, so it is not split.
            if (written.error().rows_at_fault && to - from > 1) {
                const std::size_t mid = from + (to - from) / 2;
                self(self, from, mid);
                self(self, mid, to);
            } else {
                for (std::size_t k = from; k < to; ++k) alone(stored[k]);
            }
            return;
        }
        // Whole milliseconds, rounded down: 10 ms over three files adds 3 ms to each.
        const std::uint64_t share = ms_since(started) / (to - from);
        for (std::size_t k = from; k < to; ++k) {
            const std::size_t i = stored[k];
            // Outcomes are matched to entries by position.
            auto& o = (*written)[k - from];
            switch (o.kind) {
                case store::DiscoveredOutcome::Kind::Refused:
                    // Known as it is: reported when it was first recorded.
                    if (!o.first_recorded) classified[i].invalid.reset();
                    // The report of a newly recorded refusal stays in `classified` and goes out
                    // with the file's log lines in deliver_until.
                    results[i].outcome = FileOutcome::Skipped;
                    break;
                case store::DiscoveredOutcome::Kind::Ignored:
                    results[i].outcome = FileOutcome::Skipped;
                    break;
                case store::DiscoveredOutcome::Kind::InServer:
                    results[i].outcome = FileOutcome::InServer;
                    break;
                case store::DiscoveredOutcome::Kind::Queued:
                    results[i].outcome =
                        o.sent_to_checksum ? FileOutcome::SentToChecksum : FileOutcome::Processed;
                    break;
            }
            results[i].duration_ms += share;
            // Added after the classification's lines, so each file's log keeps the order of its
            // steps.
            for (auto& event : o.events) events[i].push_back(std::move(event));
            done[i] = true;
        }
        // Also covers the files answered without the database that lie before the last one stored
        // here. Those after it wait for the next chunk or the final delivery.
        deliver_until(stored[to - 1] + 1);
    };

    // Chunks in file order; a file named twice starts a new chunk, so that its second turn
    // sees what its first one wrote.
    std::size_t from = 0;
    // The views point into `classified`, which is not resized or moved from while the chunks are
    // built; changing that would leave dangling keys here.
    std::set<std::pair<std::string_view, std::string_view>> in_chunk;
    for (std::size_t k = 0; k < stored.size(); ++k) {
        const auto& file = classified[stored[k]].entry.file;
        const std::pair<std::string_view, std::string_view> key{file.directory_path,
                                                                file.file_name};
        // For a, b, a the third file finds its key: the first two are written as one chunk and the
        // second "a" opens the next, where it finds the row of the first.
        if (k - from >= kFilesPerTransaction || in_chunk.contains(key)) {
            write(write, from, k);
            from = k;
            in_chunk.clear();
        }
        // Inserted after the possible clear, so the file that started a new chunk counts as part
        // of it.
        in_chunk.insert(key);
    }
    write(write, from, stored.size());
    // Delivers what no chunk reached: files answered without the database after the last stored
    // one, or the whole list if none was stored.
    deliver_until(n);
    return results;
}

void DiscoveryBatch::commit() {}

std::expected<FileOutcome, std::string> process_discovered_file_blocking(
    const std::string& target_id, const std::string& path, const std::string& root,
    store::ChecksumSender& checksum_sender) {
    return run_pipeline(target_id, path, root, checksum_sender);
}

std::vector<TimedOutcome> process_discovered_files_blocking(const std::string& target_id,
                                                            const std::vector<std::string>& paths,
                                                            const std::string& root,
                                                            store::ChecksumSender& checksum_sender) {
    // The connection lives only for this call; a scan with many calls keeps one through
    // ScanFileBatch.
    DiscoveryBatch batch(target_id, root, checksum_sender);
    auto results = batch.process(paths);
    batch.commit();
    return results;
}

rt::Task<std::expected<FileOutcome, std::string>> process_discovered_file(
    std::string target_id, std::string path, std::string root, ChecksumSender checksum_sender) {
    // Captures by reference. The parameters are taken by value and live in the coroutine frame,
    // which stays until the awaited job has ended.
    auto job = [&]() {
        MailboxChecksumSender sender(checksum_sender);
        return process_discovered_file_blocking(target_id, path, root, sender);
    };
    co_return co_await rt::run_blocking(std::move(job));
}

ScanFileBatch::ScanFileBatch(std::string target_id, std::string root,
                             ChecksumSender checksum_sender)
    : sender_(std::move(checksum_sender)), batch_(std::move(target_id), std::move(root), sender_) {}

rt::Task<std::vector<TimedOutcome>> process_discovered_files(std::shared_ptr<ScanFileBatch> batch,
                                                             std::vector<std::string> paths) {
    // The shared pointer held by this coroutine keeps the batch alive while the job runs. The
    // batch has no lock around its connection and statements, so calls on one batch must follow
    // each other and never overlap.
    DiscoveryBatch& b = batch->batch();
    // Committed before the scan goes on: a write transaction held while this task waits would
    // stall every other writer, and with the blocking pool full of them, this task as well.
    auto job = [&b, &paths]() {
        auto results = b.process(paths);
        b.commit();
        return results;
    };
    co_return co_await rt::run_blocking(std::move(job));
}

rt::Task<void> commit_discovered_files(std::shared_ptr<ScanFileBatch> batch) {
    DiscoveryBatch& b = batch->batch();
    auto job = [&b]() { b.commit(); };
    co_await rt::run_blocking(std::move(job));
}

}  // namespace orvane::monitoring
