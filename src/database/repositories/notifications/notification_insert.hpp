// Writing one notification row (the batch of one kind and one target, already composed).
#pragma once

#include <expected>
#include <string>

namespace orvane::store {

struct NewNotification {
    std::string id;          // UUID v4
    std::string kind;        // the `type` column
    std::string target_id;   // stored as NULL when empty or not a row of `targets`
    std::string data;        // the payload's JSON text
    std::string created_at;  // UTC "%Y-%m-%d %H:%M:%S"
};

// One insert under the write retry ("notifications.create_notification", 5 attempts). Blocking.
// Failures: the pool's text, "Erro ao obter conexão: {}", "Erro ao inserir notificação: {}".
[[nodiscard]] std::expected<void, std::string> create_notification(const NewNotification& n);

}  // namespace orvane::store
