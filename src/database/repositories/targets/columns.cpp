/*
 * Reads one column of the current result row and hands back either its value or an error text. The
 * readers look at the stored type first, because SQLite's own column calls would convert a
 * mismatching value instead of refusing it. Text then passes a UTF-8 check before it is copied
 * out.
 */
#include "database/repositories/targets/columns.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace orvane::store::col {
namespace {

std::string type_error(const db::Statement& s, int i, int t) {
    return db::column_type_error(s.handle(), i, db::column_type_name(t));
}

Text read_text(const db::Statement& s, int i) {
    // The text call comes before the byte count, the order SQLite asks for, so that the length
    // belongs to the UTF-8 form. The view is valid only until the row moves on, hence the copy at
    // the end.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s.handle(), i));
    const int n = sqlite3_column_bytes(s.handle(), i);
    std::string_view v = p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
    if (!is_valid_utf8(v))
        return std::unexpected(fmt::format("invalid utf-8 sequence at column index: {}", i));
    return std::string(v);
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused before its bytes are read.
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses overlong forms, surrogates and values past U+10FFFF. For example, C0 80 decodes
        // to 0, which is below 0x80 and so must not take two bytes.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

Int integer(const db::Statement& s, int i) {
    const int t = sqlite3_column_type(s.handle(), i);
    if (t != SQLITE_INTEGER) return std::unexpected(type_error(s, i, t));
    return static_cast<std::int64_t>(sqlite3_column_int64(s.handle(), i));
}

OptInt optional_integer(const db::Statement& s, int i) {
    const int t = sqlite3_column_type(s.handle(), i);
    if (t == SQLITE_NULL) return std::optional<std::int64_t>{};
    if (t != SQLITE_INTEGER) return std::unexpected(type_error(s, i, t));
    return std::optional<std::int64_t>(sqlite3_column_int64(s.handle(), i));
}

Int integer_or(const db::Statement& s, int i, std::int64_t fallback) {
    // Only NULL gives the fallback; a wrong type remains an error.
    auto v = optional_integer(s, i);
    if (!v) return std::unexpected(v.error());
    return v->value_or(fallback);
}

Text text(const db::Statement& s, int i) {
    const int t = sqlite3_column_type(s.handle(), i);
    if (t != SQLITE_TEXT) return std::unexpected(type_error(s, i, t));
    return read_text(s, i);
}

OptText optional_text(const db::Statement& s, int i) {
    const int t = sqlite3_column_type(s.handle(), i);
    if (t == SQLITE_NULL) return std::optional<std::string>{};
    if (t != SQLITE_TEXT) return std::unexpected(type_error(s, i, t));
    auto v = read_text(s, i);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::string>(std::move(*v));
}

}  // namespace orvane::store::col
