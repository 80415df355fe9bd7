/*
 * Gets "preparing" uploads ready by finding or creating the remote folder each group belongs to,
 * then moving them to "pending". A pass takes one target, walks its folder groups from the
 * shallowest depth down and resolves each through process_folder_group, which treats the folder
 * cache as the final word on the id. Resolved groups are collected and moved together at the end,
 * so a pass that returns early moves none of them. A failed group normally has an attempt counted
 * on its uploads, and the pass goes on with the next one.
 */
#include "actors/monitoring/folder/folder_pass.hpp"

#include <fmt/format.h>

#include <array>
#include <map>

#include "database/connection.hpp"
#include "database/repositories/targets/target_folders.hpp"
#include "modules/targets/cleanup.hpp"
#include "shared/log.hpp"

namespace orvane::folders {
namespace {

constexpr std::string_view kLog = "app::actors::monitoring::folder_actor";
constexpr std::string_view kNotificationsLog = "app::modules::notifications";

using GroupResult = std::expected<std::optional<std::int64_t>, std::string>;

// Photos before videos; groups of any other media type stay "preparing".
constexpr std::array<std::string_view, 2> kMediaOrder{"photo", "video"};

// The uploads of one finished group and the folder they go to. An absent folder_id is a valid
// result: the group has no folder name and no cached id.
struct Resolved {
    std::vector<std::string> upload_ids;
    std::optional<std::int64_t> folder_id;
};

std::vector<log::Field> group_fields(const store::FolderGroup& g) {
    return {{"target", kFolderCategory},
            {"target_id", g.target_id},
            {"folder_name", g.folder_name},
            {"media_type", g.media_type},
            {"file_count", g.file_count}};
}

// An absent id is logged as the text "null", so the field is present either way.
log::Field optional_id(std::string name, std::optional<std::int64_t> id) {
    return id ? log::Field(std::move(name), *id) : log::Field(std::move(name), "null");
}

// Counts one failed attempt on the group's uploads, 100 ids per call, and logs the outcome.
void record_failure(const store::FolderGroup& g, const std::string& error) {
    std::uint64_t failed = 0;
    std::int32_t attempt = 0;
    // With chunks of 100, a group of 250 ids is sent as 0 to 99, 100 to 199 and 200 to 249;
    // std::min cuts the last one short.
    for (std::size_t i = 0; i < g.upload_ids.size(); i += store::kPreparingChunkSize) {
        const auto end = std::min(g.upload_ids.size(), i + store::kPreparingChunkSize);
        std::vector<std::string> chunk(g.upload_ids.begin() + static_cast<std::ptrdiff_t>(i),
                                       g.upload_ids.begin() + static_cast<std::ptrdiff_t>(end));
        auto r = store::record_folder_group_failure(chunk, error);
        // The first chunk that cannot be recorded ends the work. The log line carries both errors,
        // so the reason the group failed in the first place is not lost.
        if (!r) {
            auto fields = group_fields(g);
            fields.emplace_back("error", r.error());
            fields.emplace_back("original_error", error);
            log::error(kLog, "folder_group_retry_state_update_failed", std::move(fields));
            return;
        }
        failed += r->failed_count;
        // Chunks of one group may answer different attempt numbers; the highest is the one logged.
        attempt = std::max(attempt, r->attempt);
    }
    auto fields = group_fields(g);
    // A single upload that the store reports as failed makes this an error for the whole group;
    // with none, it is a warning that the group will be tried again.
    if (failed > 0) {
        fields.emplace_back("failed_count", failed);
        fields.emplace_back("attempts", attempt);
        fields.emplace_back("error", error);
        log::error(kLog, "folder_group_processing_failed", std::move(fields));
    } else {
        fields.emplace_back("attempt", attempt);
        fields.emplace_back("max_attempts", store::kFolderGroupMaxAttempts);
        fields.emplace_back("error", error);
        log::warn(kLog, "folder_group_processing_retry", std::move(fields));
    }
}

// Moves the resolved groups to "pending"; the first failing call ends the pass.
std::expected<std::int64_t, std::string> move_to_pending(const std::vector<Resolved>& resolved) {
    std::int64_t total = 0;
    for (const auto& r : resolved) {
        for (std::size_t i = 0; i < r.upload_ids.size(); i += store::kPreparingChunkSize) {
            const auto end = std::min(r.upload_ids.size(), i + store::kPreparingChunkSize);
            std::vector<std::string> chunk(r.upload_ids.begin() + static_cast<std::ptrdiff_t>(i),
                                           r.upload_ids.begin() + static_cast<std::ptrdiff_t>(end));
            auto changed = store::update_uploads_by_ids(chunk, r.folder_id);
            // The calls already made for earlier chunks are not undone here, and their count is
            // dropped with the error.
            if (!changed) return std::unexpected(changed.error());
            total += *changed;
        }
    }
    return total;
}

void log_pass_end(const std::string& target_id, std::size_t groups, std::int64_t updated,
                  std::int64_t files) {
    log::info(kLog, "[Folder] Transicionou uploads processados para pending",
              {{"target", kFolderCategory},
               {"target_id", target_id},
               {"groups_processed", groups},
               {"total_updated", updated},
               {"total_files", files}});
    // Skipped when the groups held no files. This line goes out under the notifications log name,
    // not the folder actor's.
    if (files > 0)
        log::debug(kNotificationsLog,
                   fmt::format("[Notifications] - {} arquivos enfileirados em batch", files),
                   {{"target_id", target_id}, {"count", files}});
}

}  // namespace

// Errors travel as plain text, so they are recognised by their wording. Changing one of these
// messages at its source would make the pass count a failed attempt for a database that is merely
// not open.
bool is_db_not_initialized(std::string_view error) {
    return error.find("Database não inicializado") != std::string_view::npos ||
           error.find("Faça login primeiro") != std::string_view::npos ||
           error.find("not initialized") != std::string_view::npos;
}

// Answers the group's folder id, or an empty optional for a group without a folder name. The group
// is taken by value so the coroutine keeps its own copy while suspended.
rt::Task<GroupResult> process_folder_group(store::FolderGroup group) {
    log::debug(kLog, "[Folder] Processando grupo de pasta", group_fields(group));
    const auto& g = group;
    // An empty folder name needs no creation, so it is treated as cached; the lookup at the end
    // still runs for it.
    bool cached_now = g.folder_name.empty();
    if (!cached_now) {
        auto cached = store::get_cached_folder_id(g.target_id, g.folder_name, g.media_type);
        if (!cached) co_return GroupResult(std::unexpect, std::move(cached.error()));
        cached_now = cached->has_value();
    }
    if (cached_now) {
        log::trace(kLog, "[Folder] Pasta já existe no cache",
                   {{"target", kFolderCategory},
                    {"target_id", g.target_id},
                    {"folder_name", g.folder_name},
                    {"media_type", g.media_type}});
    } else {
        log::info(kLog, "[Folder] Criando pasta na API", group_fields(g));
        // Three outcomes follow: an id, success without an id, or an error. The id is used only
        // for the log line, because the answer is read from the cache below.
        auto made =
            co_await resolve_folder_path(g.target_id, g.target_type, g.folder_name, g.media_type);
        if (made && *made) {
            log::info(kLog, "[Folder] Pasta criada com sucesso",
                      {{"target", kFolderCategory},
                       {"target_id", g.target_id},
                       {"folder_name", g.folder_name},
                       {"media_type", g.media_type},
                       {"remote_id", **made}});
        } else if (made) {
            log::debug(kLog, "[Folder] Pasta raiz ou já existente",
                       {{"target", kFolderCategory},
                        {"target_id", g.target_id},
                        {"folder_name", g.folder_name}});
        } else {
            // The folder may have been cached by someone else while this call was suspended, so a
            // creation error only counts if the cache still has no entry.
            auto again = store::get_cached_folder_id(g.target_id, g.folder_name, g.media_type);
            if (!again) co_return GroupResult(std::unexpect, std::move(again.error()));
            if (!*again)
                co_return GroupResult(std::unexpect, "Erro ao criar pasta: " + made.error());
            log::info(kLog,
                      "[Folder] Erro ao criar pasta, mas pasta já existe no cache (criada por "
                      "outro processo)",
                      {{"target", kFolderCategory},
                       {"target_id", g.target_id},
                       {"folder_name", g.folder_name},
                       {"media_type", g.media_type},
                       {"error", made.error()}});
        }
    }
    // All the paths that did not fail meet here, so the returned id is the cached one no matter
    // who created the folder.
    auto final_id = store::get_cached_folder_id(g.target_id, g.folder_name, g.media_type);
    if (!final_id) co_return GroupResult(std::unexpect, std::move(final_id.error()));
    if (*final_id) co_return GroupResult(*final_id);
    if (g.folder_name.empty()) co_return GroupResult(std::nullopt);
    // A named folder without an id is an error even when creation reported success; otherwise its
    // uploads would move on with no folder.
    co_return GroupResult(
        std::unexpect,
        fmt::format("Pasta '{}' não encontrada no cache após tentativa de criação", g.folder_name));
}

rt::Task<std::expected<void, std::string>> process_preparing_uploads() {
    using Result = std::expected<void, std::string>;
    auto target = store::choose_preparing_target();
    if (!target) co_return Result(std::unexpect, std::move(target.error()));
    // No target with work is a normal, successful pass.
    if (!*target) co_return Result();
    const std::string target_id = **target;
    auto groups = store::read_folder_groups(target_id);
    if (!groups) co_return Result(std::unexpect, std::move(groups.error()));
    if (groups->empty()) co_return Result();

    log::info(
        kLog, "[Folder] Processando grupos de pastas",
        {{"target", kFolderCategory}, {"target_id", target_id}, {"groups_count", groups->size()}});

    // An ordered map, so depth 1 is finished before depth 2 and parent folders come before the
    // folders inside them. The pointers refer to elements of `groups`, which must not change while
    // they are in use.
    std::map<std::int32_t, std::vector<const store::FolderGroup*>> by_depth;
    for (const auto& g : *groups) by_depth[g.depth].push_back(&g);

    std::vector<Resolved> resolved;
    std::int64_t total_files = 0;
    for (const auto& [depth, at_depth] : by_depth) {
        log::debug(kLog, "[Folder] Processando profundidade",
                   {{"target", kFolderCategory},
                    {"target_id", target_id},
                    {"depth", depth},
                    {"folder_count", at_depth.size()}});
        // Media order applies within each depth: photos then videos at depth 1, then photos then
        // videos at depth 2.
        for (const std::string_view media : kMediaOrder) {
            std::vector<const store::FolderGroup*> batch;
            for (const auto* g : at_depth)
                if (g->media_type == media) batch.push_back(g);
            if (batch.empty()) continue;
            log::info(kLog, "[Folder] Criando pastas em lote",
                      {{"target", kFolderCategory},
                       {"target_id", target_id},
                       {"depth", depth},
                       {"media_type", media},
                       {"count", batch.size()}});
            for (const auto* g : batch) {
                store::FolderGroup copy = *g;
                // Groups are awaited one by one, so a later group sees the folders cached by
                // earlier ones.
                auto outcome = co_await process_folder_group(std::move(copy));
                if (outcome) {
                    resolved.push_back({g->upload_ids, *outcome});
                    total_files += g->file_count;
                    log::debug(kLog, "[Folder] Grupo processado com sucesso",
                               {{"target", kFolderCategory},
                                {"target_id", target_id},
                                {"folder_name", g->folder_name},
                                {"media_type", g->media_type},
                                optional_id("folder_id", *outcome),
                                {"upload_count", g->upload_ids.size()}});
                    continue;
                }
                // The checks below run from the widest cause to the narrowest, and only an error
                // that matches none of them costs the group an attempt.
                const std::string& error = outcome.error();
                // The user signed out mid-pass: the rest waits for their return, and nothing
                // of theirs counts as failed for it.
                if (rt::current_context_ended()) co_return Result();
                if (is_db_not_initialized(error)) {
                    auto fields = group_fields(*g);
                    fields.emplace_back("error", error);
                    log::info(kLog, "[Folder] Banco não inicializado ao processar grupo de pasta",
                              std::move(fields));
                    // No attempt is counted and the group is left out of `resolved`, so its
                    // uploads stay "preparing" for a later pass.
                    continue;
                }
                if (error.find("TargetNotFound") != std::string::npos) {
                    auto fields = group_fields(*g);
                    fields.emplace_back("error", error);
                    log::warn(kLog, "folder_group_target_removed", std::move(fields));
                    targets::cleanup_target_not_found_now(
                        target_id,
                        fmt::format("Target {} removido durante criação de pasta", target_id));
                    // Ends the pass as a success, since the removal has been dealt with here;
                    // groups already resolved are not moved to "pending".
                    co_return Result();
                }
                // Only this group is affected: the loop continues, including with deeper folders.
                record_failure(*g, error);
            }
        }
    }

    // Reached only after every depth has been walked. With nothing resolved it makes no store
    // calls and answers 0.
    auto updated = move_to_pending(resolved);
    if (!updated) co_return Result(std::unexpect, std::move(updated.error()));
    // The two totals can differ: one counts the rows the store changed, the other adds up the
    // groups' file counts.
    log_pass_end(target_id, resolved.size(), *updated, total_files);
    co_return Result();
}

}  // namespace orvane::folders
