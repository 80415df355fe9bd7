/*
 * Writes one target's statistics to target_metrics as a single row, stamped with its sync time and
 * its expiry, and returns the first failure as text.
 */
#include "database/repositories/targets/target_metrics.hpp"

#include <fmt/format.h>

#include "database/connection.hpp"
#include "database/sqlite.hpp"

namespace orvane::store {

std::expected<void, std::string> sync_target_stats(const std::string& target_id,
                                                   const StatsSync& s) {
    auto pool = db::get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    // Replacing deletes the old row with the same key, so a table column left out of this list
    // would fall back to its default on each sync. Both times are computed in SQL: a sync at
    // 12:00:00 UTC with ?14 bound to 5 builds '+5 minutes', and expires_at becomes 12:05:00.
    auto st = db::Statement::prepare(
        conn->get(),
        "INSERT OR REPLACE INTO target_metrics (target_id, total_fotos, total_videos, "
        "total_vendas, numero_fotos_vendidas, numero_videos_vendidos, total_visitas, "
        "total_pastas_fotos, total_pastas_videos, venda_total_cents, venda_total_geral_cents, "
        "ticket_medio_cents, has_comissao, last_synced_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, "
        "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, datetime('now'), "
        "datetime('now', '+' || ?14 || ' minutes'))");
    if (!st) return std::unexpected(fmt::format("Erro ao sincronizar stats: {}", st.error()));
    // The bind numbers must follow the column order of the INSERT; two integer counts swapped here
    // would be stored without any error.
    st->bind(1, target_id)
        .bind(2, s.total_fotos)
        .bind(3, s.total_videos)
        .bind(4, s.total_vendas)
        .bind(5, s.numero_fotos_vendidas);
    st->bind(6, s.numero_videos_vendidos)
        .bind(7, s.total_visitas)
        .bind(8, s.total_pastas_fotos)
        .bind(9, s.total_pastas_videos)
        .bind(10, s.venda_total_cents);
    st->bind(11, s.venda_total_geral_cents)
        .bind(12, s.ticket_medio_cents)
        .bind(13, s.has_comissao ? 1 : 0)
        .bind(14, kStatsLifetimeMinutes);
    if (auto r = st->run(); !r)
        return std::unexpected(fmt::format("Erro ao sincronizar stats: {}", r.error()));
    return {};
}

}  // namespace orvane::store
