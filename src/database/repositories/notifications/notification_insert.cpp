/*
 * Stores one notification that the caller has already composed, repeating the whole attempt under
 * the write retry when that helper decides to. Each attempt borrows its own connection and
 * prepares its own statement, so nothing is carried over from a failed one.
 */
#include "database/repositories/notifications/notification_insert.hpp"

#include <fmt/format.h>

#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "database/write_retry.hpp"

namespace orvane::store {

std::expected<void, std::string> create_notification(const NewNotification& n) {
    // The id and created_at come from `n`, so every attempt writes the same identity and time,
    // however long the retries take.
    return db::with_write_retry("notifications.create_notification", db::RetryScheme{5, 25},
                                [&]() -> std::expected<void, std::string> {
        auto pool = db::get_db_pool();
        if (!pool) return std::unexpected(pool.error());
        auto conn = pool->get();
        if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
        // A target that is empty or has no row is kept as NULL, so the batch is stored anyway.
        auto st = db::Statement::prepare(conn->get(),
                                         "INSERT INTO notifications (id, type, target_id, data, created_at)\n"
                                         "               VALUES (?1, ?2, (SELECT id FROM targets WHERE id = ?3), ?4, ?5)");
        if (!st) return std::unexpected(fmt::format("Erro ao inserir notificação: {}", st.error()));
        // Parameter 3 feeds the subselect and not the column itself, which is how an unknown
        // target turns into NULL.
        st->bind(1, n.id).bind(2, n.kind).bind(3, n.target_id).bind(4, n.data).bind(5, n.created_at);
        if (auto ran = st->run(); !ran) return std::unexpected(fmt::format("Erro ao inserir notificação: {}", ran.error()));
        return {};
    });
}

}  // namespace orvane::store
