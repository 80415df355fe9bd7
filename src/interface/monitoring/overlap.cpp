/*
 * Decides whether a folder about to be monitored collides with an active monitoring. Paths are
 * first broken into components, with symbolic links resolved where possible, and then compared
 * component by component, so that differences in spelling do not matter. The check walks the
 * active rows, passes over the requested monitoring itself and looks for containment in either
 * direction. It ends in one of three outcomes, no overlap, a conflict or a failed check, and logs
 * each with the time since the phase began.
 */
#include "interface/monitoring/overlap.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>

#include "database/repositories/targets/monitoring_queries.hpp"
#include "interface/monitoring/util.hpp"
#include "shared/log.hpp"
#include "shared/unicode.hpp"

namespace orvane::ipc::monitoring {
namespace {

constexpr std::string_view kOverlapLog = "app::interface::monitoring::watcher";

}  // namespace

std::vector<std::string> watch_path_components(std::string_view path) {
    std::string text(trim_unicode_space(path));
    if (!text.empty()) {
        // Given a null buffer, realpath allocates the result with malloc, hence the free deleter.
        // If the path cannot be resolved, for instance because it does not exist, the trimmed text
        // is split as it stands and any ".." remains a component.
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(text.c_str(), nullptr),
                                                             &std::free);
        if (resolved) text = resolved.get();
    }
    std::vector<std::string> parts;
    // The root is a component of its own, which keeps "/a" different from the relative "a". An
    // unresolved "/a//b/./c/" gives "/", "a", "b", "c".
    if (text.starts_with('/')) parts.emplace_back("/");
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == '/') ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != '/') ++i;
        // Reached after trailing slashes, when no name follows.
        if (i == start) break;
        std::string name = text.substr(start, i - start);
        // "." survives only as the very first component of a relative path.
        if (name == "." && !parts.empty()) continue;
        parts.push_back(std::move(name));
    }
    return parts;
}

std::string normalize_watch_path(std::string_view path) {
    const auto parts = watch_path_components(path);
    std::string out;
    for (const auto& p : parts) {
        // The root can only be the first part. It already ends in a slash, so the separator test
        // below adds none after it: "/", "a", "b" grows as "/", "/a", "/a/b".
        if (p == "/") {
            out = "/";
            continue;
        }
        if (!out.empty() && out.back() != '/') out += '/';
        out += p;
    }
    return out;
}

bool same_watch_path(std::string_view a, std::string_view b) {
    return watch_path_components(a) == watch_path_components(b);
}

// Tests for a prefix of whole components: "/a/b" contains "/a/b/c" but not "/a/bc", which a plain
// text prefix would accept. Equal paths contain each other, and an empty outer path contains
// everything.
bool watch_path_contains(const std::vector<std::string>& outer,
                         const std::vector<std::string>& inner) {
    if (inner.size() < outer.size()) return false;
    for (std::size_t i = 0; i < outer.size(); ++i)
        if (outer[i] != inner[i]) return false;
    return true;
}

std::string overlap_message(const std::string& folder_path, const OverlapConflict& c) {
    return fmt::format(
        "Monitoramento bloqueado: a pasta '{}' sobrepõe o monitoramento ativo '{}' ({}) em '{}'. "
        "Pare ou ajuste o monitoramento existente antes de criar outro.",
        folder_path, c.target_name, c.target_id, c.root_path);
}

OverlapOutcome check_folder_overlap(const std::string& target_id, const std::string& target_name,
                                    const std::string& folder_path, bool include_subdirs,
                                    std::chrono::steady_clock::time_point phase_start) {
    std::optional<OverlapConflict> conflict;
    // All three must match for a row to count as the request itself. The same target and folder
    // with another subfolder setting goes on to the overlap test and is reported as a conflict.
    auto visited = store::for_each_active_monitoring([&](const store::ActiveMonitoringRow& row) {
        if (row.target_id == target_id && row.include_subdirs == include_subdirs &&
            same_watch_path(row.root_path, folder_path))
            return false;  // the requested monitoring itself
        const auto a = watch_path_components(row.root_path);
        const auto b = watch_path_components(folder_path);
        // Both directions are tested, since the new folder may lie inside a monitored one or
        // around it. The subfolder setting plays no part: nested folders conflict even when
        // neither monitoring is recursive.
        if (watch_path_contains(a, b) || watch_path_contains(b, a)) {
            conflict = OverlapConflict{row.target_id, row.target_name, row.root_path};
            return true;
        }
        return false;
    });
    // Builds the common fields at the moment of logging, so duration_ms runs up to that log line.
    auto fields = [&](std::vector<log::Field> extra) {
        std::vector<log::Field> f{{"target_id", target_id},
                                  {"folder_path", folder_path},
                                  {"recursive", include_subdirs},
                                  {"phase", "overlap_check"},
                                  {"duration_ms", ms_since(phase_start)}};
        for (auto& e : extra) f.push_back(std::move(e));
        return f;
    };
    // Tested before the conflict, so a walk that failed is reported as failed even if it had
    // already found one. The separate outcome leaves it to the caller whether to go on.
    if (!visited) {
        log::warn(kOverlapLog,
                  "[Interface] Não foi possível verificar sobreposição de pastas, seguindo fluxo "
                  "atual",
                  fields({{"error", visited.error()}, {"result", "error"}}));
        return OverlapCheckFailed{visited.error()};
    }
    if (conflict) {
        log::warn(kOverlapLog, "[Interface] - Monitoramento bloqueado por sobreposição de pasta",
                  fields({{"target_name", target_name},
                          {"conflicting_target_id", conflict->target_id},
                          {"conflicting_target_name", conflict->target_name},
                          {"conflicting_root_path", conflict->root_path},
                          {"result", "blocked_overlap"}}));
        return *conflict;
    }
    log::info(kOverlapLog, "[Interface] Fase de start_monitor concluída",
              fields({{"result", "success"}}));
    return NoOverlap{};
}

}  // namespace orvane::ipc::monitoring
