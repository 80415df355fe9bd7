// The front end's commands over the remote-folder cache of each target.
#include "interface/sync/handlers.hpp"

#include <fmt/format.h>

#include <chrono>

#include "database/connection.hpp"
#include "database/repositories/targets/folder_cache.hpp"
#include "database/repositories/targets/target_folders.hpp"
#include "shared/async/clock.hpp"
#include "shared/log.hpp"
#include "shared/utc_time.hpp"

namespace orvane::ipc::sync {
namespace {

constexpr std::string_view kFoldersLog = "app::interface::sync::folders";

Answer database_failure(const std::string& text) {
    return Answer::error(AppError::database(text));
}

// Starting from array() makes an empty list come out as []; a default-constructed JSON value would
// be null.
Answer json_array(const std::vector<nlohmann::ordered_json>& items) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& i : items) out.push_back(i);
    return Answer::value(out);
}

// Reads exactly n decimal digits starting at position at: "26" gives 2, then 2 * 10 + 6 = 26. A
// text that is too short returns false before out is touched, but a non-digit returns false with
// out partly built, so use out only after true. The callers ask for two or four digits, which
// cannot overflow an int.
bool read_digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Compares without regard to case. The casts to unsigned char are needed because std::tolower is
// undefined for negative values, which a plain char may hold for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

// Works by fixed positions: the date and time take the first 19 characters, and what follows
// decides the zone. "2024-03-05T10:30:00-03:00" has the offset -10800 seconds, so the result is
// the time 13:30:00 UTC of that day.
std::optional<std::int64_t> parse_sync_time(std::string_view text) {
    int y, mo, d, h, mi, s;
    // The length test has to come before the first text[...] access; from there on, positions up
    // to 18 are valid. read_digits checks its own bounds, so the year may be read first.
    if (!read_digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' ||
        !read_digits(text, 5, 2, mo) || text[7] != '-' || !read_digits(text, 8, 2, d) ||
        !(text[10] == ' ' || text[10] == 'T' || text[10] == 't') || !read_digits(text, 11, 2, h) ||
        text[13] != ':' || !read_digits(text, 14, 2, mi) || text[16] != ':' ||
        !read_digits(text, 17, 2, s))
        return std::nullopt;
    // No lower bound is needed for hours, minutes and seconds, since read_digits cannot give a
    // negative number. The limit of 60 admits a leap second.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
    std::string_view rest = text.substr(19);
    std::int64_t offset = 0;
    // Only the form with a blank may end right after the seconds. The same text with "T" goes on
    // to the zone tests below, matches none of them and is refused.
    if (text[10] == ' ' && rest.empty()) {
        // the database's own form, already UTC
    } else {
        // A fraction needs at least one digit and is then dropped, so the time is cut to the whole
        // second. For ".123Z" k ends at 4 and "Z" remains for the zone test.
        if (!rest.empty() && rest[0] == '.') {
            std::size_t k = 1;
            while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') ++k;
            if (k == 1) return std::nullopt;
            rest.remove_prefix(k);
        }
        // All of these mean UTC, so the branch is empty and offset stays 0. The variant with a
        // leading blank covers a text such as "10:30:00 UTC".
        if (rest == "Z" || rest == "z" || iequals(rest, "UTC") || iequals(rest, " UTC")) {
        } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
            int oh, om;
            if (!read_digits(rest, 1, 2, oh) || !read_digits(rest, 4, 2, om) || oh > 23 || om > 59)
                return std::nullopt;
            // The sign applies to hours and minutes together: "-03:30" gives (3 * 60 + 30) * 60 *
            // -1 = -12600.
            offset = (oh * 60 + om) * 60 * (rest[0] == '-' ? -1 : 1);
        } else {
            return std::nullopt;
        }
    }
    // The offset is subtracted because local time is UTC plus offset; a negative offset therefore
    // moves the result later.
    return utc_seconds(y, static_cast<unsigned>(mo), static_cast<unsigned>(d),
                       static_cast<unsigned>(h), static_cast<unsigned>(mi),
                       static_cast<unsigned>(s)) -
           offset;
}

rt::Task<Answer> clear_all_folder_cache(Request&) {
    log::warn(kFoldersLog, "[Interface] - limpando TODO o cache de pastas");
    auto r = co_await rt::run_blocking([] { return store::clear_all_folder_cache(); });
    if (!r) co_return database_failure(r.error());
    log::info(kFoldersLog, "[Interface] - todo cache de pastas limpo");
    co_return Answer::null();
}

rt::Task<Answer> clear_folder_cache(Request& req) {
    Args args(req);
    std::string target_id;
    if (!args.read("targetId", target_id)) co_return args.failure();
    log::info(kFoldersLog, "Limpando cache de pastas", {{"target_id", target_id}});
    auto r = co_await rt::run_blocking([&] { return store::clear_folder_cache(target_id); });
    if (!r) co_return database_failure(r.error());
    log::info(kFoldersLog, "[Interface] - cache de pastas limpo");
    co_return Answer::null();
}

rt::Task<Answer> cache_folders(Request& req) {
    Args args(req);
    std::string target_id, target_type, media_type;
    std::vector<nlohmann::ordered_json> folders;
    if (!args.read("targetId", target_id) || !args.read("targetType", target_type) ||
        !args.read("mediaType", media_type) || !args.read("folders", folders))
        co_return args.failure();
    log::info(kFoldersLog, "Cacheando pastas",
              {{"target_id", target_id},
               {"media_type", media_type},
               {"count", static_cast<std::uint64_t>(folders.size())}});
    std::vector<store::CachedFolderInput> rows;
    rows.reserve(folders.size());
    // The rows are built here, on the coroutine's side, so the blocking call only has to write
    // them. They keep the order of the request's array.
    for (const auto& f : folders) rows.push_back(store::read_cached_folder(f));
    auto r = co_await rt::run_blocking(
        [&] { return store::cache_folders(target_id, media_type, rows); });
    if (!r) co_return database_failure(r.error());
    log::info(kFoldersLog, "Pastas cacheadas com sucesso",
              {{"count", static_cast<std::uint64_t>(folders.size())}});
    co_return Answer::null();
}

rt::Task<Answer> get_cached_folders(Request& req) {
    Args args(req);
    std::string target_id, media_type;
    if (!args.read("targetId", target_id) || !args.read("mediaType", media_type))
        co_return args.failure();
    log::debug(kFoldersLog, "Buscando pastas do cache",
               {{"target_id", target_id}, {"media_type", media_type}});
    // Tested ahead of the query so that a user who is not logged in is told to log in; the pool's
    // own error text goes only to the log. The pool itself is not used further here.
    if (auto pool = db::get_db_pool(); !pool) {
        log::warn(kFoldersLog,
                  "[get_cached_folders] Banco não inicializado - usuário precisa fazer login",
                  {{"target_id", target_id}, {"media_type", media_type}, {"error", pool.error()}});
        co_return database_failure("Você precisa fazer login para acessar esta funcionalidade.");
    }
    auto r = co_await rt::run_blocking(
        [&] { return store::list_cached_folders(target_id, media_type); });
    if (!r) co_return database_failure(r.error());
    // An empty result is a success and is answered as [], not as null.
    co_return json_array(*r);
}

rt::Task<Answer> get_target_folders(Request& req) {
    Args args(req);
    std::string target_id;
    if (!args.read("targetId", target_id)) co_return args.failure();
    log::debug(kFoldersLog, "Buscando todas as pastas do target", {{"target_id", target_id}});
    auto r = co_await rt::run_blocking([&] { return store::list_target_folder_details(target_id); });
    if (!r) co_return database_failure(r.error());
    co_return json_array(*r);
}

rt::Task<Answer> is_folder_cache_expired(Request& req) {
    Args args(req);
    std::string target_id;
    std::int64_t max_age = 0;
    if (!args.read("targetId", target_id) || !args.read("maxAgeMinutes", max_age))
        co_return args.failure();
    log::debug(kFoldersLog, "Verificando expiração do cache",
               {{"target_id", target_id}, {"max_age_minutes", max_age}});
    auto newest = co_await rt::run_blocking([&] { return store::newest_folder_sync(target_id); });
    if (!newest) co_return database_failure(newest.error());
    // No newest sync time means there is nothing whose age could be measured, so the cache counts
    // as expired whatever maxAgeMinutes says.
    if (!*newest) co_return Answer::boolean(true);
    // Whole seconds since the epoch, the unit parse_sync_time returns. Reading the time through
    // app_clock keeps this command on the application's own clock.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 rt::app_clock().system_now().time_since_epoch())
                                 .count();
    // A text that is no time counts as a year old.
    const std::int64_t at = parse_sync_time(**newest).value_or(now - 31'536'000);
    // The division cuts to whole minutes and the comparison is strict. With a limit of 5, an age
    // of 359 seconds gives 5 and is still fresh, while 360 seconds gives 6 and is expired. A sync
    // time ahead of the clock cannot give a positive age, so it stays fresh for any limit of zero
    // or more.
    const std::int64_t age_minutes = (now - at) / 60;
    co_return Answer::boolean(age_minutes > max_age);
}

rt::Task<Answer> get_folder_id_for_path(Request& req) {
    Args args(req);
    std::string target_id, local_path, media_type;
    if (!args.read("targetId", target_id) || !args.read("localPath", local_path) ||
        !args.read("mediaType", media_type))
        co_return args.failure();
    log::debug(kFoldersLog, "Buscando folder_id",
               {{"target_id", target_id}, {"local_path", local_path}, {"media_type", media_type}});
    auto r = co_await rt::run_blocking(
        [&] { return store::get_cached_folder_id(target_id, local_path, media_type); });
    if (!r) co_return database_failure(r.error());
    // A path without a cached id is not an error; the caller gets null and must tell it from an
    // integer.
    if (!*r) co_return Answer::null();
    co_return Answer::integer(**r);
}

}  // namespace orvane::ipc::sync
