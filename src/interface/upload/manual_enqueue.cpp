// Files the user picked for one target: the target must be known, its collection id is made
// sure of (at most 8 s, never fatal), every path is classified, and the accepted files are
// written in transactions of at most 100.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>

#include "actors/monitoring/classify.hpp"
#include "actors/registry.hpp"
#include "database/repositories/targets/targets_repository.hpp"
#include "database/repositories/uploads/manual_enqueue.hpp"
#include "http/upload/upload.hpp"
#include "interface/upload/handlers.hpp"
#include "modules/notifications/notification_manager.hpp"
#include "shared/async/oneshot.hpp"
#include "shared/log.hpp"

namespace orvane::ipc::upload {
namespace {

constexpr std::string_view kManualEnqueueLogTarget = "app::modules::upload::queue::manual";
constexpr std::size_t kChunkSize = 100;
// The timeout warning in ensure_collection writes its 8 seconds as a separate literal, so a change
// here has to be made there too.
constexpr auto kCollectionTimeout = std::chrono::seconds(8);

using CollectionResult = std::expected<std::string, std::string>;

// The request runs as a task of its own, so giving up on it leaves it to finish or fail alone.
rt::Task<void> ensure_collection(std::string target_id, std::string target_type) {
    auto [tx, rx] = rt::OneShot<CollectionResult>::make();
    auto ex = co_await boost::asio::this_coro::executor;
    // The id and type are captured by copy because this task can outlive the function: after a
    // timeout ensure_collection returns and its parameters are gone while the request still runs.
    rt::spawn(
        ex,
        [id = target_id, type = target_type, tx = std::move(tx)]() mutable -> rt::Task<void> {
            http::SignIn sign_in = http::SignIn::now();
            auto r = co_await transport::ensure_collection_id(std::move(sign_in), id, type);
            tx.send(std::move(r));
        },
        "ensure_collection_id");
    auto outcome = co_await rx.wait_for(ex, kCollectionTimeout);
    // Two levels again: an empty outer result means no answer came in time, an error inside it
    // means the request itself failed. Both only warn, and the caller goes on with the batch.
    if (!outcome) {
        log::warn(kManualEnqueueLogTarget,
                  "Timeout ao garantir collection_id, continuando mesmo assim",
                  {{"target_id", target_id},
                   {"target_type", target_type},
                   {"timeout_secs", std::int64_t{8}}});
    } else if (!*outcome) {
        log::warn(
            kManualEnqueueLogTarget, "Erro ao garantir collection_id, continuando mesmo assim",
            {{"target_id", target_id}, {"target_type", target_type}, {"error", outcome->error()}});
    }
}

// Joins the picked path with what classification found out. The path is copied into both places
// that carry it, while the texts of info are moved, so the caller must not use its info
// afterwards.
db::ManualUploadFile prepared(const std::string& path, monitoring::MediaFileInfo info) {
    db::ManualUploadFile f;
    f.path = path;
    f.file.full_path = path;
    f.file.directory_path = std::move(info.directory_path);
    f.file.file_name = std::move(info.file_name);
    f.file.file_mime = std::move(info.file_mime);
    f.file.file_extension = std::move(info.file_extension);
    f.file.media_type = std::move(info.media_type);
    f.file.file_size = static_cast<std::int64_t>(info.file_size);
    return f;
}

// Runs in a fixed order: look up the target, ensure its collection, classify every path, store the
// chunks, then send notices and checksum requests. Rejected files and errors inside a chunk are
// only counted and logged; the answer is the number of successes.
rt::Task<Answer> add_manual_upload_items_batch(Request& req) {
    Args args(req);
    std::vector<std::string> paths;
    std::string target_id;
    std::optional<std::int64_t> folder_id;
    std::optional<std::string> folder_name;
    if (!args.read("paths", paths) || !args.read("targetId", target_id) ||
        !args.read("folderId", folder_id) || !args.read("folderName", folder_name))
        co_return args.failure();

    const std::uint64_t total = paths.size();
    log::info(kManualEnqueueLogTarget,
              "Adicionando uploads manuais em BATCH (processamento backend)",
              {{"total_files", total}, {"target_id", target_id}});

    auto target =
        co_await rt::run_blocking([&target_id] { return store::get_target_info(target_id); });
    if (!target)
        co_return Answer::error(
            AppError::database(fmt::format("Erro ao buscar info do target: {}", target.error())));
    // The lookup itself worked but found no row, which is answered as a validation error rather
    // than a database one.
    if (!*target)
        co_return Answer::error(
            AppError::validation(fmt::format("Target {} não encontrado", target_id)));
    const std::string target_type = (*target)->type;

    co_await ensure_collection(target_id, target_type);

    std::uint64_t error_count = 0;
    std::vector<db::ManualUploadFile> files;
    files.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // Paths are classified one after another, so the accepted files keep the order in which
        // they were picked. A rejected path costs only itself.
        auto info = co_await monitoring::classify_media_file(paths[i]);
        if (!info) {
            log::warn(kManualEnqueueLogTarget, "Arquivo inválido, ignorando",
                      {{"path", paths[i]}, {"error", info.error()}});
            ++error_count;
            continue;
        }
        files.push_back(prepared(paths[i], std::move(*info)));
        // Counts positions in the picked list, not accepted files: 120 paths give a line at 50 and
        // at 100, unless the path at that position was rejected and skipped this step.
        if ((i + 1) % 50 == 0)
            log::debug(kManualEnqueueLogTarget, "Preparando arquivos (validação + metadata)...",
                       {{"progress", static_cast<std::uint64_t>(i + 1)}, {"total", total}});
    }
    // Reached with an empty list of paths as well as when all were rejected; both answer 0 and not
    // an error, before a pool is asked for.
    if (files.empty()) co_return Answer::integer(0);

    auto pool = db::get_db_pool();
    if (!pool) co_return Answer::error(AppError::internal(pool.error()));
    const db::DbPool& p = *pool;

    std::uint64_t success_count = 0;
    std::vector<notifications::DuplicateFile> duplicates;
    std::vector<actors::ChecksumMessage> checksums;
    std::optional<std::string> failure;
    for (std::size_t start = 0; start < files.size(); start += kChunkSize) {
        const std::size_t end = std::min(files.size(), start + kChunkSize);
        // Moves the files out instead of copying them, which leaves empty shells in that range of
        // the list; each range is visited once and not read again. 250 files make chunks of 100,
        // 100 and 50.
        const std::vector<db::ManualUploadFile> chunk(
            std::make_move_iterator(files.begin() + static_cast<std::ptrdiff_t>(start)),
            std::make_move_iterator(files.begin() + static_cast<std::ptrdiff_t>(end)));
        auto outcome = co_await rt::run_blocking(
            [&] { return db::persist_chunk(p, chunk, target_id, folder_id, folder_name); });
        // Leaves the loop instead of returning, because earlier chunks may have created uploads
        // whose notices and checksum requests still have to go out. If the second of three chunks
        // fails, the results of the first are still sent, the third is not tried, and the error is
        // answered at the end.
        if (!outcome) {
            failure = std::move(outcome.error());
            break;
        }
        success_count += outcome->success_count;
        error_count += outcome->error_count;
        for (auto& d : outcome->duplicates)
            duplicates.push_back({std::move(d.file_path), std::move(d.file_name),
                                  std::move(d.target_id), static_cast<std::uint64_t>(d.file_size)});
        for (auto& c : outcome->checksum_requests)
            checksums.push_back({std::move(c.target_id), std::move(c.file_path), std::nullopt,
                                 std::move(c.upload_id), c.file_id});
    }

    // This is the notification manager's function, not the one of the same name in this namespace;
    // it takes the duplicates alone, so the checksum requests are sent separately below.
    notifications::notify_duplicates_enqueued(duplicates);
    // A failed hand-over to the checksum actor drops that request; the rest are still tried.
    for (auto& c : checksums) (void)actors::send_checksum_message(std::move(c));
    if (failure) co_return Answer::error(AppError::database(std::move(*failure)));

    log::info(kManualEnqueueLogTarget, "Batch upload manual concluído",
              {{"success_count", success_count}, {"error_count", error_count}, {"total", total}});
    co_return Answer::integer(static_cast<std::int64_t>(success_count));
}

}  // namespace

// The handler has internal linkage, so this function is the way for the rest of the program to
// reach it.
void register_manual_enqueue(Registry& r) {
    r.async("add_manual_upload_items_batch", &add_manual_upload_items_batch);
}

}  // namespace orvane::ipc::upload
