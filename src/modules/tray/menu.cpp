/*
 * Turns one snapshot of the upload statistics into the tray's menu, its tooltip and the JSON sent
 * as statistics. The functions keep no state of their own, and the pause flag is passed in beside
 * the snapshot. Menu and tooltip round the figures for reading, while the payload carries them
 * unrounded. Menu labels go through the translation functions, so their placeholders must match
 * the argument names given with them.
 */
#include "modules/tray/menu.hpp"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "modules/tray/texts.hpp"

namespace orvane::tray {
namespace {

std::string whole(double v) { return fmt::format("{:.0f}", v); }
std::string one_decimal(double v) { return fmt::format("{:.1f}", v); }

platform::MenuEntry item(std::string id, std::string text, bool enabled = true) {
    return platform::MenuEntry{std::move(id), std::move(text), enabled, false};
}
// Has an empty id, so it matches no action in the menu handler.
platform::MenuEntry separator() { return platform::MenuEntry{"", "", true, true}; }

std::string queue_text(const TrayStats& s) {
    // An empty queue is decided by the total alone, before the active count is looked at. With
    // total 5, active 2 and pending 3 the text reads "5 na fila (2 em andamento, 3 aguardando)".
    if (s.total_in_queue == 0) return translate("📁 Ver Fila (vazia)");
    const auto total = std::to_string(s.total_in_queue);
    const auto pending = std::to_string(s.pending_count);
    if (s.active_now > 0) {
        const auto active = std::to_string(s.active_now);
        return translate_with_args("📁 {total} na fila ({active} em andamento, {pending} aguardando)",
                                   {{"total", total}, {"active", active}, {"pending", pending}});
    }
    return translate_with_args("📁 {total} na fila ({pending} aguardando)", {{"total", total}, {"pending", pending}});
}

// Several conditions can hold at once and the first match wins: paused, then throttled, then
// capped by throughput, then plain. With 8 workers, a cap of 8 and a throttle factor of 0.5, the
// line gives the CPU/RAM limit and not the cap.
std::string workers_text(const TrayStats& s, bool paused) {
    const auto workers = std::to_string(s.workers);
    const auto active = std::to_string(s.active_now);
    if (paused) return translate_with_args("⚙️ Workers: PAUSADO ({workers} disponíveis)", {{"workers", workers}});
    if (s.throttle_factor < 1.0)
        return translate_with_args("⚙️ Workers: {active}/{workers} em uso (limitado: CPU/RAM alto)",
                                   {{"active", active}, {"workers", workers}});
    if (s.workers >= s.max_workers_by_throughput) {
        const auto max = std::to_string(s.max_workers_by_throughput);
        return translate_with_args("⚙️ Workers: {active}/{workers} em uso (max por velocidade: {max})",
                                   {{"active", active}, {"workers", workers}, {"max", max}});
    }
    return translate_with_args("⚙️ Workers: {active}/{workers} em uso", {{"active", active}, {"workers", workers}});
}

std::string speed_text(const TrayStats& s) {
    // Speeds up to 0.01 count as not measured yet, and so does NaN, since it fails the comparison.
    // 3.27 is shown as "3.3 MB/s".
    if (s.throughput_mbps > 0.01) {
        const auto mbps = one_decimal(s.throughput_mbps);
        return translate_with_args("🚀 Velocidade: {mbps} MB/s", {{"mbps", mbps}});
    }
    return translate("🚀 Velocidade: calculando...");
}

std::string rate_text(const TrayStats& s) {
    // Same scheme as the speed, with a threshold of 0.1 and no decimals: 12.4 becomes "12
    // arquivos/min".
    if (s.files_per_min > 0.1) {
        const auto rate = whole(s.files_per_min);
        return translate_with_args("📈 Taxa: {rate} arquivos/min", {{"rate", rate}});
    }
    return translate("📈 Taxa: calculando...");
}

// JSON has no notation for NaN or infinity, so such a figure becomes null.
nlohmann::json number_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); }

}  // namespace

// The unit is chosen from the exact byte count, before rounding. 1572864 gives "1.5 MB", while
// 1048575 is one byte short of a megabyte and gives "1024 KB".
std::string size_text(std::uint64_t b) {
    if (b >= 1073741824ULL) return one_decimal(static_cast<double>(b) / 1073741824.0) + " GB";
    if (b >= 1048576ULL) return one_decimal(static_cast<double>(b) / 1048576.0) + " MB";
    if (b >= 1024ULL) return whole(static_cast<double>(b) / 1024.0) + " KB";
    return std::to_string(b) + " B";
}

platform::MenuModel build_tray_menu(const TrayStats& s, bool paused) {
    platform::MenuModel menu;
    menu.push_back(item("show", translate("🔼 Mostrar Janela")));
    menu.push_back(item("hide", translate("🔽 Esconder Janela")));
    menu.push_back(separator());
    menu.push_back(item("queue", queue_text(s)));
    // Both labels share the id "pause", because the handler toggles the state whichever one is
    // shown.
    menu.push_back(item("pause", translate(paused ? "▶️ Continuar Uploads" : "⏸️ Pausar Uploads")));
    menu.push_back(separator());
    // The statistics block is left out when uploads are not paused and nothing is queued or
    // active. Its entries are disabled, so they serve as plain text lines.
    if (paused || s.total_in_queue != 0 || s.active_now != 0) {
        const auto sent = std::to_string(s.total_sent);
        const auto bytes = size_text(s.total_bytes);
        const auto cpu = whole(s.cpu_usage);
        const auto ram = whole(s.ram_usage);
        menu.push_back(item("info_workers", workers_text(s, paused), false));
        menu.push_back(item("info_speed", speed_text(s), false));
        menu.push_back(item("info_rate", rate_text(s), false));
        menu.push_back(item("info_progress",
                            translate_with_args("✅ Sessão: {sent} arquivos ({bytes})", {{"sent", sent}, {"bytes", bytes}}),
                            false));
        menu.push_back(item("info_system",
                            translate_with_args("💻 Sistema: CPU {cpu}% | RAM {ram}%", {{"cpu", cpu}, {"ram", ram}}),
                            false));
        menu.push_back(separator());
    }
    menu.push_back(item("quit", translate("❌ Sair")));
    return menu;
}

// The first match wins here too: paused, uploads running, files waiting, then the bare program
// name. With 2 of 4 workers active and 3.27 MB/s, the lines under the name read "2/4 workers
// ativos" and "3.3 MB/s".
std::string tooltip_text(const TrayStats& s, bool paused) {
    if (paused) return fmt::format("Orvane Uploader - ⏸️ PAUSADO\n{} na fila", s.total_in_queue);
    if (s.active_now != 0)
        return fmt::format("Orvane Uploader\n📤 {}/{} workers ativos\n🚀 {:.1f} MB/s", s.active_now, s.workers,
                           s.throughput_mbps);
    if (s.total_in_queue > 0) return fmt::format("Orvane Uploader\n{} aguardando na fila", s.total_in_queue);
    return "Orvane Uploader";
}

// The member names are what a reader of the payload looks up, so renaming one here breaks that
// reader.
std::string stats_payload(const TrayStats& s, bool paused) {
    nlohmann::json j;  // sorted keys
    j["active_now"] = s.active_now;
    j["cpu_usage"] = number_or_null(s.cpu_usage);
    j["files_per_min"] = number_or_null(s.files_per_min);
    j["is_paused"] = paused;
    j["max_workers_by_throughput"] = s.max_workers_by_throughput;
    j["pending_count"] = s.pending_count;
    j["ram_usage"] = number_or_null(s.ram_usage);
    j["throttle_factor"] = number_or_null(s.throttle_factor);
    j["throughput_mbps"] = number_or_null(s.throughput_mbps);
    j["total_bytes"] = s.total_bytes;
    j["total_in_queue"] = s.total_in_queue;
    j["total_sent"] = s.total_sent;
    j["workers"] = s.workers;
    return j.dump();
}

}  // namespace orvane::tray
