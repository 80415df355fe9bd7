/*
 * Reads the file listings behind the monitoring views: simple lists by target or status, a
 * filtered and sorted page with its total, checksum look-ups, and the places where a file already
 * exists. Listings are built as SQL text plus an ordered parameter list, then pass through one
 * collector that checks the parameter count and reads rows by column position. The paged query
 * first finds the row ids of the page and then joins the details for those rows. The duplicate
 * look-up runs up to four sources in turn and appends their hits to one list.
 */
#include "database/repositories/targets/monitoring_file_queries.hpp"
#include "database/repositories/targets/store_common.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <limits>

#include "database/connection.hpp"
#include "database/monitor_counts.hpp"
#include "database/repositories/targets/columns.hpp"
#include "shared/classifiers.hpp"
#include "shared/unicode.hpp"

namespace orvane::store {

using detail::checkout;
using detail::fail;
namespace {

constexpr std::int64_t kMaxBound = std::numeric_limits<std::int64_t>::max();

// SQLite integers are signed 64-bit, so larger values are held at 2^63 - 1. A plain cast would
// turn the largest unsigned value into -1, which SQLite takes as no limit in LIMIT and as 0 in
// OFFSET.
std::int64_t bound(std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, static_cast<std::uint64_t>(kMaxBound)));
}

// Returns from the enclosing function at the first column that cannot be read, so it fits only
// functions whose error type is std::string. The do/while wrapper makes each use a single
// statement.
#define ORVANE_READ(dst, expr)                                  \
    do {                                                        \
        auto v_ = (expr);                                       \
        if (!v_) return std::unexpected(std::move(v_.error())); \
        dst = std::move(*v_);                                   \
    } while (0)

// The indexes match the column order of kListingColumns and kUploadListingColumns. A column added
// or moved in one of them has to change in the other and here as well.
std::expected<records::MonitoringFileRow, std::string> read_file_row(const db::Statement& s) {
    records::MonitoringFileRow r;
    ORVANE_READ(r.file_id, col::integer(s, 0));
    ORVANE_READ(r.file_path, col::text(s, 1));
    ORVANE_READ(r.file_name, col::text(s, 2));
    ORVANE_READ(r.target_id, col::text(s, 3));
    ORVANE_READ(r.target_name, col::optional_text(s, 4));
    ORVANE_READ(r.status, col::text(s, 5));
    ORVANE_READ(r.file_extension, col::optional_text(s, 6));
    ORVANE_READ(r.file_size, col::integer(s, 7));
    ORVANE_READ(r.created_at, col::text(s, 8));
    ORVANE_READ(r.root_path, col::optional_text(s, 9));
    ORVANE_READ(r.subfolder, col::optional_text(s, 10));
    ORVANE_READ(r.media_type, col::optional_text(s, 11));
    return r;
}

// Reads the column order shared by the two checksum SELECTs further down: id, name, checksum,
// size, discovery time, path.
std::expected<records::FileChecksumInfo, std::string> read_checksum_row(const db::Statement& s) {
    records::FileChecksumInfo r;
    ORVANE_READ(r.file_id, col::integer(s, 0));
    ORVANE_READ(r.file_name, col::text(s, 1));
    ORVANE_READ(r.checksum, col::optional_text(s, 2));
    ORVANE_READ(r.file_size, col::integer(s, 3));
    ORVANE_READ(r.discovered_at, col::optional_text(s, 4));
    ORVANE_READ(r.full_path, col::text(s, 5));
    return r;
}

#undef ORVANE_READ

// Statements using this list must name their tables mf, f and t. The upload list below expects u,
// t and mf.
constexpr std::string_view kListingColumns =
    "mf.file_id, f.full_path, f.file_name, mf.target_id, t.name as target_name, mf.status, "
    "f.file_extension, f.file_size, mf.created_at, mf.root_path, mf.subfolder, f.media_type";

// In the upload modes `file_id` is the upload's own file id; a manual upload without one
// reads 0.
constexpr std::string_view kUploadListingColumns =
    "COALESCE(u.file_id, 0) as file_id, u.file_path, u.file_name, u.target_id, "
    "t.name as target_name, u.status, u.file_extension, u.file_size, u.created_at, "
    "mf.root_path, u.subfolder, u.media_type";

// st is declared after conn and so is destroyed first, while the connection it was prepared on is
// still held.
std::expected<FileListing, std::string> run_listing(const SqlQuery& q) {
    auto conn = checkout();
    if (!conn) return std::unexpected(conn.error());
    auto st = db::Statement::prepare(conn->get(), q.sql);
    if (!st) return fail("Erro ao preparar query: ", st.error());
    return collect_monitoring_file_rows(*st, q);
}

}  // namespace

// Binds and steps a statement the caller has prepared, which lets the simple lists and the paged
// query share it. An error in a later row discards the rows collected before it, so the result is
// complete or a failure.
std::expected<FileListing, std::string> collect_monitoring_file_rows(db::Statement& st,
                                                                     const SqlQuery& params) {
    params.bind_to(st);
    // SQLite reports the highest parameter number, so ?1 used in several places counts once.
    // Without this check a slot left unbound would read as NULL, and a comparison with NULL
    // matches no row: the list would come back empty with no error.
    const int expected = sqlite3_bind_parameter_count(st.handle());
    if (expected != static_cast<int>(params.params.size()))
        return fail("Erro ao executar query: ",
                    fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                                params.params.size(), expected));
    FileListing out;
    for (;;) {
        auto row = st.step();
        if (!row) return fail("Erro ao coletar resultados: ", row.error());
        if (!*row) return out;
        auto item = read_file_row(st);
        if (!item) return fail("Erro ao coletar resultados: ", item.error());
        out.push_back(std::move(*item));
    }
}

// Differs from the ignored listing below only in the last flag given to list_monitoring_files.
std::expected<FileListing, std::string> get_discovered_files(
    const std::optional<std::string>& target_id, std::uint64_t limit) {
    return run_listing(list_monitoring_files(target_id, limit, false));
}

std::expected<FileListing, std::string> get_ignored_files(
    const std::optional<std::string>& target_id, std::uint64_t limit) {
    return run_listing(list_monitoring_files(target_id, limit, true));
}

std::expected<FileListing, std::string> get_files_by_status(const std::string& target_id,
                                                            const std::string& status,
                                                            std::uint64_t limit) {
    SqlQuery q;
    q.sql = fmt::format(
        "SELECT {} FROM monitoring_files mf INNER JOIN files f ON f.id = mf.file_id "
        "LEFT JOIN targets t ON t.id = mf.target_id WHERE mf.target_id = ?1 AND mf.status = ?2 "
        "ORDER BY mf.created_at DESC LIMIT ?3",
        kListingColumns);
    // The order of the values is their numbering: the target is ?1, the status ?2 and the limit
    // ?3.
    q.params = {target_id, status, bound(limit)};
    return run_listing(q);
}

std::expected<std::vector<std::pair<std::string, std::int64_t>>, std::string>
count_files_by_status(const std::string& target_id) {
    auto conn = checkout();
    if (!conn) return std::unexpected(conn.error());
    auto st = db::Statement::prepare(conn->get(),
                                     "SELECT status, COUNT(*) as count FROM monitoring_files "
                                     "WHERE target_id = ?1 GROUP BY status");
    if (!st) return fail("Erro ao preparar query: ", st.error());
    st->bind(1, target_id);
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (;;) {
        auto row = st->step();
        // A failing step ends the loop like the last row does and returns the counts read so far.
        // Statuses without files have no entry, so callers must take an absent status as 0.
        if (!row || !*row) return out;
        auto status = col::text(*st, 0);
        auto count = col::integer(*st, 1);
        if (!status || !count) continue;
        out.emplace_back(std::move(*status), *count);
    }
}

// Works in a fixed order: offset, mode, sorting, conditions, total, then the page itself. The
// conditions are shared by the count and the page query, so both see the same filters. A non-empty
// p.status is applied in the discovered and ignored modes; the upload modes take their statuses
// from the mode name.
std::expected<records::MonitoringFilesPage, std::string> query_monitoring_files_page(
    const records::MonitoringFilesQueryParams& p) {
    auto conn = checkout();
    if (!conn) return std::unexpected(conn.error());

    // Pages count from 1, and 0 is treated like 1. Page 3 with 50 rows a page gives index 2 and
    // offset 100.
    const std::uint64_t page_index = p.page == 0 ? 0 : p.page - 1;
    // Past the unsigned range no row can be on the page: the offset is held at the largest
    // bindable value, so such a page answers no items (never the first page again).
    std::uint64_t offset = 0;
    // The division tests for overflow before multiplying, and the zero test in front of it keeps
    // it from dividing by zero. With per_page 0 the offset is 0 and LIMIT 0 returns no items.
    if (p.per_page != 0 && page_index > std::numeric_limits<std::uint64_t>::max() / p.per_page)
        offset = std::numeric_limits<std::uint64_t>::max();
    else
        offset = page_index * p.per_page;

    const bool monitoring_mode = p.mode == "discovered" || p.mode == "ignored";
    // Each upload mode is a fixed list of statuses.
    std::vector<std::string_view> upload_statuses;
    // These statuses are constants from this list, which is why they can be written straight into
    // the SQL; the mode text from the caller is only compared. An unknown mode fails instead of
    // listing everything.
    if (p.mode == "enqueued")
        upload_statuses = {"pending"};
    else if (p.mode == "uploaded")
        upload_statuses = {"done"};
    else if (p.mode == "uploading")
        upload_statuses = {"uploading", "retrying"};
    else if (p.mode == "active")
        upload_statuses = {"preparing", "pending", "uploading", "retrying"};
    else if (p.mode == "failed")
        upload_statuses = {"failed"};
    else if (!monitoring_mode)
        return fail("Modo inválido: ", p.mode);
    // "failed" becomes u.status = 'failed', while "uploading" becomes u.status IN ('uploading',
    // 'retrying'). It stays empty in the monitoring modes.
    std::string upload_status;
    if (upload_statuses.size() == 1)
        upload_status = fmt::format("u.status = '{}'", upload_statuses[0]);
    else if (!upload_statuses.empty())
        upload_status = fmt::format("u.status IN ('{}')", fmt::join(upload_statuses, "', '"));

    // Sort columns come from this fixed list only.
    std::string_view sort_key = "created_at";
    // An unknown order_by quietly falls back to created_at. A column name cannot be bound as a
    // parameter, so the caller's text must not reach the SQL.
    if (p.order_by == "status")
        sort_key = "status";
    else if (p.order_by == "file_name")
        sort_key = "file_name";
    else if (p.order_by == "file_size")
        sort_key = "file_size";
    // Ascending needs exactly "asc" in upper or lower case; a missing or different value sorts
    // descending.
    const bool asc = p.order_dir && p.order_dir->size() == 3 && lower_text(*p.order_dir) == "asc";
    std::string sort_column;
    // Name and size belong to the files table, but status and created_at are taken from the
    // monitoring row, as in the listed columns. Uploads carry all four themselves.
    if (monitoring_mode)
        sort_column = (sort_key == "file_name" || sort_key == "file_size")
                          ? fmt::format("f.{}", sort_key)
                          : fmt::format("mf.{}", sort_key);
    else
        sort_column = fmt::format("u.{}", sort_key);

    std::vector<std::string> conditions;
    SqlQuery q;
    // The value is pushed before the text is formatted, so the size of the list is the value's own
    // one-based number. The target is added first and becomes ?1; a search added next becomes ?2.
    // Conditions without a value go directly into the list and use up no number.
    auto add = [&](std::string_view text_with_slot, SqlParam value) {
        q.params.push_back(std::move(value));
        conditions.push_back(fmt::format(fmt::runtime(text_with_slot), q.params.size()));
    };
    const char* alias = monitoring_mode ? "mf" : "u";
    // The doubled braces survive this first formatting as a plain {}, which add then fills with
    // the parameter number.
    add(fmt::format("{}.target_id = ?{{}}", alias), p.target_id);
    if (monitoring_mode) {
        if (p.mode == "ignored") conditions.emplace_back("mf.status != 'valid'");
        if (p.status) add("mf.status = ?{}", *p.status);
        if (p.search) add("f.file_name LIKE ?{}", "%" + *p.search + "%");
        if (p.media_type) add("f.media_type = ?{}", *p.media_type);
    } else {
        if (p.search) add("u.file_name LIKE ?{}", "%" + *p.search + "%");
        if (p.media_type) add("u.media_type = ?{}", *p.media_type);
    }
    // In the upload modes: the conditions other than the status, for one branch per status.
    const std::string where_rest = fmt::format("{}", fmt::join(conditions, " AND "));
    if (!monitoring_mode) conditions.push_back(upload_status);
    const std::string where = fmt::format("{}", fmt::join(conditions, " AND "));

    // Without a filter on the files table the discovered and ignored totals are the kept
    // per-status counters (the same rows the monitoring's counters show), not a 100,000-row join.
    std::optional<std::int64_t> kept_total;
    // The counters are kept per target and status, so they cannot answer a search or a media type
    // filter. When they are not ready, kept_total stays empty and the counting join runs.
    if (monitoring_mode && !p.search && !p.media_type) {
        auto ready = db::monitor_stats_counts_ready(conn->get());
        if (!ready) return fail("Erro ao contar: ", ready.error());
        if (*ready) {
            std::string sql =
                "SELECT COALESCE(SUM(files_c), 0) FROM monitor_stats_counts WHERE target_id = ?1";
            // Both conditions can apply together: in the ignored mode, a status filter of 'valid'
            // gives a total of 0.
            if (p.mode == "ignored") sql += " AND status != 'valid'";
            if (p.status) sql += " AND status = ?2";
            auto st = db::Statement::prepare(conn->get(), sql);
            if (!st) return fail("Erro ao contar: ", st.error());
            // This statement has its own numbering, with the target as ?1 and the status as ?2,
            // and does not use the list in q.
            st->bind(1, p.target_id);
            if (p.status) st->bind(2, *p.status);
            auto row = st->step();
            if (!row) return fail("Erro ao contar: ", row.error());
            if (!*row) return fail("Erro ao contar: ", "Query returned no rows");
            auto n = col::integer(*st, 0);
            if (!n) return fail("Erro ao contar: ", n.error());
            kept_total = *n;
        }
    }
    const std::string count_sql =
        monitoring_mode ? fmt::format("SELECT COUNT(*) FROM monitoring_files mf INNER JOIN files f "
                                      "ON f.id = mf.file_id WHERE {}",
                                      where)
                        : fmt::format("SELECT COUNT(*) FROM uploads u WHERE {}", where);
    std::int64_t total = 0;
    if (kept_total) {
        total = *kept_total;
    } else {
        auto st = db::Statement::prepare(conn->get(), count_sql);
        if (!st) return fail("Erro ao contar: ", st.error());
        // At this point q holds just the values of the conditions. The limit and offset are
        // appended later, since the count has no slots for them.
        q.bind_to(*st);
        auto row = st->step();
        if (!row) return fail("Erro ao contar: ", row.error());
        if (!*row) return fail("Erro ao contar: ", "Query returned no rows");
        auto n = col::integer(*st, 0);
        if (!n) return fail("Erro ao contar: ", n.error());
        total = *n;
    }

    // The page's row ids come from the index alone (a deep page skips index entries, not
    // joined rows); only the 50 rows of the page are joined. Foreign keys are on, so every
    // monitoring_files row has its file: the inner query joins files only to filter or sort.
    const std::size_t n = q.params.size();
    const char* dir = asc ? "ASC" : "DESC";
    // True exactly when the conditions or the sort column mention f; leaving out the join then
    // would make the inner statement fail to prepare.
    const bool inner_needs_files = monitoring_mode && (p.search || p.media_type ||
                                                       sort_key == "file_name" ||
                                                       sort_key == "file_size");
    std::string inner;
    if (monitoring_mode) {
        inner = fmt::format(
            "SELECT mf.rowid AS rid FROM monitoring_files mf{} WHERE {} ORDER BY {} {} LIMIT ?{} "
            "OFFSET ?{}",
            inner_needs_files ? " INNER JOIN files f ON f.id = mf.file_id" : "", where, sort_column,
            dir, n + 1, n + 2);
    } else if (upload_statuses.size() == 1) {
        inner = fmt::format(
            "SELECT u.rowid AS rid FROM uploads u WHERE {} ORDER BY {} {} LIMIT ?{} OFFSET ?{}",
            where, sort_column, dir, n + 1, n + 2);
    } else {
        // One ordered branch per status, merged: an IN list over the index would sort every
        // row of the mode before skipping to a deep page.
        std::vector<std::string> branches;
        // For "uploading" this makes two branches, one for 'uploading' and one for 'retrying'. The
        // branches repeat the same parameter numbers, so each value is still bound once. A row has
        // one status and falls into at most one branch, so UNION ALL cannot list it twice.
        for (auto status : upload_statuses)
            branches.push_back(fmt::format(
                "SELECT u.rowid AS rid, {} AS k FROM uploads u WHERE {} AND u.status = '{}'",
                sort_column, where_rest, status));
        // The sort value is selected as k because the ORDER BY of a combined query has to refer to
        // a result column. The rowid settles ties, so rows with equal values keep a fixed order
        // from page to page.
        inner = fmt::format("SELECT rid FROM ({} ORDER BY k {}, rid {} LIMIT ?{} OFFSET ?{})",
                            fmt::join(branches, " UNION ALL "), dir, dir, n + 1, n + 2);
    }
    // The order is stated again because a join does not promise to keep the order of its subquery.
    // In SQLite, CROSS JOIN also fixes the loop order: the few page ids drive the look-ups. The
    // LEFT JOINs keep rows whose target, or for uploads whose monitoring row, does not exist;
    // those columns read NULL.
    q.sql = fmt::format(
        "SELECT {} FROM ({}) page {} ORDER BY {} {}, {}.rowid {}",
        monitoring_mode ? kListingColumns : kUploadListingColumns, inner,
        monitoring_mode ? "CROSS JOIN monitoring_files mf ON mf.rowid = page.rid INNER JOIN files f "
                          "ON f.id = mf.file_id LEFT JOIN targets t ON t.id = mf.target_id"
                        : "CROSS JOIN uploads u ON u.rowid = page.rid LEFT JOIN targets t ON t.id = "
                          "u.target_id LEFT JOIN monitoring_files mf ON mf.file_id = u.file_id AND "
                          "mf.target_id = u.target_id",
        sort_column, dir, alias, dir);
    q.params.emplace_back(bound(p.per_page));
    q.params.emplace_back(bound(offset));
    auto st = db::Statement::prepare(conn->get(), q.sql);
    if (!st) return fail("Erro ao preparar query: ", st.error());
    auto items = collect_monitoring_file_rows(*st, q);
    if (!items) return std::unexpected(items.error());

    records::MonitoringFilesPage page;
    page.items = std::move(*items);
    page.total = total;
    // Echoes the requested number, so a request for page 0 answers with page 0 although it holds
    // the first page.
    page.page = p.page;
    page.per_page = p.per_page;
    if (p.per_page != 0) {
        const std::uint64_t t = total > 0 ? static_cast<std::uint64_t>(total) : 0;
        const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        // Rounds the division up: 101 rows at 50 a page give (101 + 49) / 50 = 3 pages, 100 rows
        // give 2 and none give 0. The sum is held at the largest value where it would otherwise
        // wrap round to a small number.
        const std::uint64_t sum = t > max - (p.per_page - 1) ? max : t + p.per_page - 1;
        page.total_pages = sum / p.per_page;
    }
    return page;
}

namespace {
// Runs a look-up of at most one row and keeps three outcomes apart: an error text, an empty
// optional when nothing matches, and the row. The caller's bind fills in the parameter, so id and
// path searches share the rest.
template <class Bind>
std::expected<std::optional<records::FileChecksumInfo>, std::string> checksum_lookup(
    std::string_view sql, std::string_view error_prefix, Bind bind) {
    auto conn = checkout();
    if (!conn) return std::unexpected(conn.error());
    auto st = db::Statement::prepare(conn->get(), sql);
    if (!st) return fail(error_prefix, st.error());
    bind(*st);
    auto row = st->step();
    if (!row) return fail(error_prefix, row.error());
    if (!*row) return std::optional<records::FileChecksumInfo>{};
    auto info = read_checksum_row(*st);
    if (!info) return fail(error_prefix, info.error());
    return std::optional<records::FileChecksumInfo>(std::move(*info));
}
}  // namespace

std::expected<std::optional<records::FileChecksumInfo>, std::string> get_file_checksum_info(
    std::int64_t file_id) {
    return checksum_lookup(
        "SELECT id, file_name, checksum, file_size, discovered_at, full_path FROM files WHERE id = "
        "?1",
        "Erro ao buscar arquivo: ", [&](db::Statement& st) { st.bind(1, file_id); });
}

std::expected<std::optional<records::FileChecksumInfo>, std::string>
get_file_checksum_info_by_path(const std::string& path) {
    // If several rows hold the same path, the one with the highest id is returned.
    return checksum_lookup(
        "SELECT id, file_name, checksum, file_size, discovered_at, full_path FROM files WHERE "
        "full_path = ?1 ORDER BY id DESC LIMIT 1",
        "Erro ao buscar arquivo por path: ", [&](db::Statement& st) { st.bind(1, path); });
}

// Makes names comparable by composing accents (NFC), trimming and lowering, so an "é" stored as
// one character and one stored as "e" plus an accent give the same key. If a Unicode step fails,
// the name as given is trimmed and lowered instead; there is no error to handle.
std::string duplicate_name_key(std::string_view name) {
    std::string nfc(name);
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* norm = unorm2_getNFCInstance(&status);
    if (U_SUCCESS(status)) {
        // UTF-8 needs at least one byte for each UTF-16 unit, so the byte count is enough, with
        // one more for the terminator. Malformed bytes become U+FFFD and do not end the
        // conversion.
        std::u16string in(name.size() + 1, u'\0');
        int32_t in_len = 0;
        u_strFromUTF8WithSub(reinterpret_cast<UChar*>(in.data()), static_cast<int32_t>(in.size()),
                             &in_len, name.data(), static_cast<int32_t>(name.size()), 0xFFFD,
                             nullptr, &status);
        if (U_SUCCESS(status)) {
            // Composing can lengthen UTF-16 text at most threefold, so this buffer is large enough
            // without a sizing call first.
            std::u16string out(static_cast<std::size_t>(in_len) * 3 + 1, u'\0');
            const int32_t out_len =
                unorm2_normalize(norm, reinterpret_cast<const UChar*>(in.data()), in_len,
                                 reinterpret_cast<UChar*>(out.data()),
                                 static_cast<int32_t>(out.size()), &status);
            if (U_SUCCESS(status)) {
                // One UTF-16 unit takes at most three bytes in UTF-8; the unused rest is cut off
                // by the resize below.
                std::string utf8(static_cast<std::size_t>(out_len) * 3 + 1, '\0');
                int32_t utf8_len = 0;
                u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &utf8_len,
                            reinterpret_cast<const UChar*>(out.data()), out_len, &status);
                if (U_SUCCESS(status)) {
                    utf8.resize(static_cast<std::size_t>(utf8_len));
                    nfc = std::move(utf8);
                }
            }
        }
    }
    return lower_text(trim_unicode_space(nfc));
}

namespace {

// One source of the duplicate look-up: a bad row is skipped, a failing step ends the source.
// A statement that cannot start (its values refused, or its first step failing) is the
// look-up's failure: its text, as an empty source would read as "no duplicates".
std::optional<std::string> read_locations(db::Statement& st, std::string_view location,
                                          bool has_path, std::vector<DuplicateLocation>& out) {
    for (bool first = true;; first = false) {
        auto row = st.step();
        if (!row) {
            if (first) return std::move(row.error());
            return std::nullopt;
        }
        if (!*row) return std::nullopt;
        auto target_id = col::text(st, 0);
        auto target_name = col::optional_text(st, 1);
        auto target_type = col::optional_text(st, 2);
        // Starts as a successful read of no path, so that a source without a path column passes
        // the check below instead of having all its rows skipped.
        col::OptText file_path = std::optional<std::string>{};
        if (has_path) file_path = col::optional_text(st, 3);
        // Without a path column the time moves up one place, from column 4 to column 3.
        auto uploaded_at = col::optional_text(st, has_path ? 4 : 3);
        if (!target_id || !target_name || !target_type || !file_path || !uploaded_at) continue;
        // A target that no longer exists gives NULL through the LEFT JOIN; its name then becomes
        // empty and its type "album".
        out.push_back(DuplicateLocation{std::move(*target_id), target_name->value_or(""),
                                        target_type->value_or("album"), std::string(location),
                                        std::move(*file_path), std::move(*uploaded_at)});
    }
}

}  // namespace

// Returns one entry per hit and does not merge them: a file that is both monitored and queued for
// the same target appears twice, as "local_folder" and "local_queue". An error in one source fails
// the call and drops what earlier sources found.
std::expected<std::vector<DuplicateLocation>, std::string> get_duplicate_locations(
    const std::string& file_name, const std::optional<std::string>& checksum) {
    auto conn = checkout();
    if (!conn) return std::unexpected(conn.error());
    std::vector<DuplicateLocation> out;
    const std::string name_key = duplicate_name_key(file_name);
    const auto dot = file_name.rfind('.');
    const std::string stem_key =
        duplicate_name_key(dot == std::string::npos ? file_name : file_name.substr(0, dot));

    struct Source {
        std::string_view sql;
        std::string_view prepare_error;
        std::string_view fetch_error;
        std::string_view location;
        bool has_path;
    };
    // The server source is the loosest: "IMG_1.JPG" gives the keys "img_1.jpg" and "img_1", so a
    // server entry "img_1.png" matches by its stem. The two sources after it compare the exact
    // name. The last finds equal content under another name; it excludes the same name because the
    // second source has already reported those files.
    const Source sources[] = {
        {"SELECT tm.target_id, t.name as target_name, t.type as target_type, tm.synced_at "
         "FROM target_midias tm LEFT JOIN targets t ON t.id = tm.target_id "
         "WHERE tm.file_name = ?1 OR LOWER(TRIM(tm.file_name)) = ?2 OR "
         "LOWER(TRIM(CASE WHEN INSTR(tm.file_name, '.') > 0 THEN SUBSTR(tm.file_name, 1, "
         "INSTR(tm.file_name, '.') - 1) ELSE tm.file_name END)) = ?3",
         "Erro ao preparar query target_midias: ", "Erro ao buscar target_midias: ", "server", false},
        {"SELECT mf.target_id, t.name as target_name, t.type as target_type, f.full_path, "
         "mf.created_at FROM monitoring_files mf INNER JOIN files f ON f.id = mf.file_id "
         "LEFT JOIN targets t ON t.id = mf.target_id WHERE f.file_name = ?1 AND mf.status = "
         "'valid'",
         "Erro ao preparar query monitoring_files: ", "Erro ao buscar monitoring_files: ",
         "local_folder", true},
        {"SELECT u.target_id, t.name as target_name, t.type as target_type, u.file_path, "
         "u.created_at FROM uploads u LEFT JOIN targets t ON t.id = u.target_id "
         "WHERE u.file_name = ?1 AND u.status IN ('pending', 'uploading', 'retrying')",
         "Erro ao preparar query uploads: ", "Erro ao buscar uploads: ", "local_queue", true},
        {"SELECT mf.target_id, t.name as target_name, t.type as target_type, f.full_path, "
         "mf.created_at FROM monitoring_files mf INNER JOIN files f ON f.id = mf.file_id "
         "LEFT JOIN targets t ON t.id = mf.target_id WHERE f.checksum = ?1 AND f.file_name != ?2 "
         "AND mf.status = 'valid'",
         "Erro ao preparar query checksum: ", "Erro ao buscar por checksum: ", "local_folder",
         true},
    };
    for (int i = 0; i < 4; ++i) {
        // Leaves the loop rather than skipping one entry, so the checksum source has to stay last
        // in the list. It is left out when there is no checksum or it equals kMockChecksum.
        if (i == 3 && (!checksum || *checksum == kMockChecksum)) break;
        auto st = db::Statement::prepare(conn->get(), sources[i].sql);
        if (!st) return fail(sources[i].prepare_error, st.error());
        // The cases are tied to positions in the list above: reordering the sources means changing
        // these numbers too, as each statement expects its own set of values.
        switch (i) {
            case 0:
                st->bind(1, file_name).bind(2, name_key).bind(3, stem_key);
                break;
            case 3:
                st->bind(1, *checksum).bind(2, file_name);
                break;
            default:
                st->bind(1, file_name);
        }
        if (auto failed = read_locations(*st, sources[i].location, sources[i].has_path, out))
            return fail(sources[i].fetch_error, *failed);
    }
    return out;
}

}  // namespace orvane::store
