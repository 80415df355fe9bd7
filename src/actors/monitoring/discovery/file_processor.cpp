#include "actors/monitoring/discovery/file_processor.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "database/connection.hpp"
#include "database/repositories/targets/discovered_files.hpp"
#include "database/repositories/targets/monitorings.hpp"
#include "database/repositories/targets/target_folders.hpp"
#include "database/repositories/uploads/target_midias_cache.hpp"
#include "database/sqlite.hpp"
#include "shared/classifiers.hpp"
#include "shared/log.hpp"
#include "shared/os_error.hpp"

namespace orvane::monitoring {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "app::actors::monitoring::discovery::file_processor";
constexpr std::string_view kDbLog = "app::database::repositories::file_discovery";
constexpr std::string_view kTarget = "monitoring.discovery";
constexpr auto kSlowStatement = std::chrono::milliseconds(50);

std::mutex g_services_mutex;
DiscoveryServices& services_cell() {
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
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (conn) return conn;
    std::vector<log::Field> fields;
    if (file_name) fields.push_back({"file_name", *file_name});
    fields.push_back({"error", conn.error()});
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

}  // namespace

std::expected<void, ChecksumMessage> MailboxChecksumSender::send(ChecksumMessage message) {
    if (!sender_.send(message)) return std::unexpected(std::move(message));
    return {};
}

void set_discovery_services(DiscoveryServices services) {
    std::lock_guard lock(g_services_mutex);
    services_cell() = std::move(services);
}

DiscoveryServices discovery_services() {
    std::lock_guard lock(g_services_mutex);
    return services_cell();
}

std::expected<std::int64_t, std::string> insert_file(const std::string& path,
                                                     const std::string& directory,
                                                     const std::string& name) {
    const auto started = std::chrono::steady_clock::now();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const std::string e = os_text_of_errno();
        std::string m = fmt::format("Erro ao obter metadata do arquivo {}: {}", path, e);
        const std::vector<log::Field> fields{{"path", path}, {"error", e}};
        if (is_expected_error(m)) {
            log::warn(kDbLog,
                      "[Database] - arquivo indisponível ao ler metadata (provavelmente removido)",
                      fields);
        } else {
            log::error(kDbLog, "[Database] - deu erro ao pegar metadata do arquivo", fields);
        }
        return std::unexpected(std::move(m));
    }
    auto conn = checkout("insert_file", &name);
    if (!conn) return std::unexpected(conn.error());
    auto inserted =
        store::insert_refused_file(conn->get(), path, directory, name, static_cast<std::int64_t>(st.st_size));
    if (!inserted) {
        log::error(kDbLog, "[Database] - deu erro ao buscar file_id após inserção",
                   {{"file_name", name}, {"error", inserted.error()}});
        return std::unexpected(fmt::format("Erro ao buscar file_id: {}", inserted.error()));
    }
    const std::int64_t id = *inserted;
    if (const auto ms = elapsed_ms(started); ms > kSlowStatement.count()) {
        log::warn(kDbLog, "[Database] insert_file demorou mais de 50ms",
                  {{"file_id", id}, {"file_name", name}, {"path", path}, {"duration_ms", ms}});
    }
    return id;
}

std::expected<std::int64_t, std::string> insert_discovered_file(const MediaFileInfo& info) {
    const auto started = std::chrono::steady_clock::now();
    auto conn = checkout("insert_discovered_file", &info.file_name);
    if (!conn) return std::unexpected(conn.error());
    auto id = store::upsert_file(conn->get(), to_record(info));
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

std::expected<std::optional<std::string>, std::string> get_monitoring_file_status(
    std::int64_t file_id, const std::string& target_id) {
    auto conn = checkout("get_monitoring_file_status", nullptr);
    if (!conn) return std::unexpected(conn.error());
    auto status = store::monitoring_file_status(conn->get(), file_id, target_id);
    if (!status) {
        log::error(kDbLog, "[Database] - deu erro ao buscar status em monitoring_files",
                   {{"file_id", file_id}, {"target_id", target_id}, {"error", status.error()}});
        return std::unexpected(
            fmt::format("Erro ao buscar status em monitoring_files: {}", status.error()));
    }
    return status;
}

namespace {

std::expected<FileOutcome, std::string> process_refused(
    const std::string& target_id, const std::string& path, const std::string& root,
    const std::string& directory, const std::string& name,
    std::optional<std::int64_t> monitoring_id, const std::optional<std::string>& subfolder,
    const std::string& reason) {
    auto file_id = insert_file(path, directory, name);
    if (!file_id)
        return std::unexpected(fmt::format("Erro ao inserir file inválido: {}", file_id.error()));
    const std::string status(refusal_status(reason));
    (void)store::insert_monitoring_file_complete(*file_id, target_id, monitoring_id, root,
                                                 subfolder, status);
    if (status == "invalid_extension") {
        struct stat st {};
        const std::uint64_t size =
            ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        if (auto report = discovery_services().report_invalid_file) {
            report(InvalidFileReport{name, path, size, target_id,
                                     invalid_notification_reason(reason)});
        }
    }
    return FileOutcome::Skipped;
}

// A remote file of the same name in the file's remote folder: recorded "in_server".
std::expected<std::optional<FileOutcome>, std::string> check_in_server(
    const std::string& target_id, const std::string& root, std::int64_t file_id,
    std::optional<std::int64_t> monitoring_id, const std::optional<std::string>& subfolder,
    const std::string& name) {
    std::optional<std::int64_t> folder_id;
    if (subfolder) {
        auto cached =
            store::get_cached_folder_id(target_id, *subfolder, std::string(cache_media_type(name)));
        if (!cached || !*cached) return std::optional<FileOutcome>{};  // not cached: no check
        folder_id = **cached;
    }
    auto known = db::TargetMidiasCache::global().contains_file(target_id, folder_id, name);
    if (!known) return std::unexpected(fmt::format("Erro db check server: {}", known.error()));
    if (!*known) return std::optional<FileOutcome>{};
    auto ins = store::insert_monitoring_file_complete(file_id, target_id, monitoring_id, root,
                                                      subfolder, std::string("in_server"));
    if (!ins) return std::unexpected(fmt::format("Erro insert monitoring: {}", ins.error()));
    return std::optional<FileOutcome>(FileOutcome::InServer);
}

std::expected<FileOutcome, std::string> queue_upload(const std::string& target_id,
                                                     const std::string& root, std::int64_t file_id,
                                                     std::optional<std::int64_t> monitoring_id,
                                                     const MediaFileInfo& info,
                                                     const std::optional<std::string>& subfolder,
                                                     store::ChecksumSender& checksum_sender) {
    auto sent =
        store::insert_upload_preparing(file_id, target_id, monitoring_id, to_record(info),
                                       subfolder.value_or(std::string()), root, checksum_sender);
    if (!sent) return std::unexpected(sent.error());
    return *sent ? FileOutcome::SentToChecksum : FileOutcome::Processed;
}

}  // namespace

std::expected<FileOutcome, std::string> process_discovered_file_blocking(
    const std::string& target_id, const std::string& path, const std::string& root,
    store::ChecksumSender& checksum_sender) {
    const fs::path p(path);
    const std::string name = p.filename().string();
    if (name.empty() || !is_valid_utf8(name)) return std::unexpected(std::string("Nome inválido"));
    if (is_system_file_name(name)) return FileOutcome::Skipped;

    // The entry itself: links, FIFOs, sockets and devices are no media files, and an empty
    // file is not worth recording. A failed read is left to the classification below.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            log::debug(kLog, "[Discovery] Entrada ignorada: não é um arquivo regular",
                       {{"target", kTarget}, {"target_id", target_id}, {"path", path}});
            return FileOutcome::Skipped;
        }
        if (st.st_size == 0) return FileOutcome::Skipped;
    }

    std::string directory;
    if (p.has_parent_path() && is_valid_utf8(p.parent_path().string()))
        directory = p.parent_path().string();
    std::optional<std::int64_t> monitoring_id;
    if (auto m = store::get_active_monitoring_id(target_id)) monitoring_id = *m;
    const auto subfolder = relative_folder_of(path, root);

    auto info = classify_media_file_blocking(path);
    if (!info)
        return process_refused(target_id, path, root, directory, name, monitoring_id, subfolder,
                               info.error());

    auto file_id = insert_discovered_file(*info);
    if (!file_id) return std::unexpected(fmt::format("Erro ao inserir file: {}", file_id.error()));
    auto status = get_monitoring_file_status(*file_id, target_id);
    if (!status)
        return std::unexpected(fmt::format("Erro db check monitoring status: {}", status.error()));
    if (*status) {
        if (**status != "valid") return FileOutcome::Skipped;
        return queue_upload(target_id, root, *file_id, monitoring_id, *info, subfolder,
                            checksum_sender);
    }

    auto remote = check_in_server(target_id, root, *file_id, monitoring_id, subfolder, name);
    if (!remote) return std::unexpected(remote.error());
    if (*remote) return **remote;

    auto ins = store::insert_monitoring_file_complete(*file_id, target_id, monitoring_id, root,
                                                      subfolder, std::nullopt);
    if (!ins) return std::unexpected(fmt::format("Erro insert monitoring: {}", ins.error()));
    return queue_upload(target_id, root, *file_id, monitoring_id, *info, subfolder,
                        checksum_sender);
}

rt::Task<std::expected<FileOutcome, std::string>> process_discovered_file(
    std::string target_id, std::string path, std::string root, ChecksumSender checksum_sender) {
    auto job = [&]() {
        MailboxChecksumSender sender(checksum_sender);
        return process_discovered_file_blocking(target_id, path, root, sender);
    };
    co_return co_await rt::run_blocking(std::move(job));
}

}  // namespace orvane::monitoring
