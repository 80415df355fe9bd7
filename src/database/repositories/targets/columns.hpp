// Checked reads of a result row: a column of the wrong type or an unexpected NULL is an error
// text, never a silent default.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "database/sqlite.hpp"

namespace orvane::store::col {

using Text = std::expected<std::string, std::string>;
using OptText = std::expected<std::optional<std::string>, std::string>;
using Int = std::expected<std::int64_t, std::string>;
using OptInt = std::expected<std::optional<std::int64_t>, std::string>;

Int integer(const db::Statement& s, int i);
OptInt optional_integer(const db::Statement& s, int i);
// NULL reads as `fallback` (for counters and parents that older rows may leave empty).
Int integer_or(const db::Statement& s, int i, std::int64_t fallback);
// Text columns must hold valid UTF-8 text.
Text text(const db::Statement& s, int i);
OptText optional_text(const db::Statement& s, int i);

bool is_valid_utf8(std::string_view s);

}  // namespace orvane::store::col
