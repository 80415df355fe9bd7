// The full-text copies of the business log, the uploads and the files, refilled on request.
#pragma once

#include <expected>
#include <string>

namespace orvane::db {

// Refills logs_fts, uploads_fts and files_fts in that order, each in one transaction (a failed
// copy keeps that table's previous content). The first failure stops the rest:
// "Erro ao reconstruir <table>: {}". Blocking.
[[nodiscard]] std::expected<void, std::string> rebuild_search_indexes();

}  // namespace orvane::db
