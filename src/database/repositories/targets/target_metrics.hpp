// A target's statistics as the front end hands them over from the web service: one row per
// target, replaced whole, stale five minutes after it was written.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace orvane::store {

struct StatsSync {
    std::int64_t total_fotos = 0;
    std::int64_t total_videos = 0;
    std::int64_t total_vendas = 0;
    std::int64_t numero_fotos_vendidas = 0;
    std::int64_t numero_videos_vendidos = 0;
    std::int64_t total_visitas = 0;
    std::optional<std::int64_t> total_pastas_fotos;
    std::optional<std::int64_t> total_pastas_videos;
    std::int64_t venda_total_cents = 0;
    std::int64_t venda_total_geral_cents = 0;
    std::int64_t ticket_medio_cents = 0;
    bool has_comissao = false;
    bool operator==(const StatsSync&) const = default;
};

inline constexpr std::int64_t kStatsLifetimeMinutes = 5;

// One INSERT OR REPLACE outside any transaction, one attempt ("Erro ao sincronizar stats: {}").
[[nodiscard]] std::expected<void, std::string> sync_target_stats(const std::string& target_id,
                                                                 const StatsSync& stats);

}  // namespace orvane::store
