// Built while the database library is not part of the build: behaves as before sign-in.
#include "telemetry/dedupe.hpp"
#include "telemetry/system_log_store.hpp"

namespace orvane::telemetry {

std::shared_ptr<db::PoolState> log_destination() { return nullptr; }

SystemLogStore default_system_log_store() {
    return [](LogEntry) {};
}

std::expected<bool, std::string> dedupe_decision(std::string_view, std::string_view,
                                                 std::string_view, std::string_view,
                                                 const std::optional<std::string>&) {
    return std::unexpected("Database não inicializado. Faça login primeiro.");
}

}  // namespace orvane::telemetry
