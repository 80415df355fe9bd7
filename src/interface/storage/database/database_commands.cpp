// The user database commands: open after sign-in, reset, and where the file lies.
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>

#include "database/connection.hpp"
#include "database/reset.hpp"
#include "interface/storage/database/init_flight.hpp"
#include "interface/storage/handlers.hpp"
#include "shared/log.hpp"
#include "shared/records/writer.hpp"

namespace orvane::ipc::storage {
namespace {

namespace fs = std::filesystem;
// Each handler reads its arguments first and returns the reader's failure when one does not fit,
// so a bad request touches no database. Reset and path lookup then run through rt::run_blocking,
// while opening goes through the single-flight queue, which posts its own work to the blocking
// executor. Errors come back as text through Answer::failure, and register_database_commands ties
// the handlers to their command names.
constexpr std::string_view kDatabaseCommandsTarget = "app::interface::storage::database";

rt::Task<Answer> init_user_database(Request& req) {
    Args args(req);
    std::string user_id;
    std::optional<std::string> user_name;
    std::optional<std::string> user_email;
    if (!args.read("userId", user_id) || !args.read("userName", user_name) ||
        !args.read("userEmail", user_email))
        co_return args.failure();
    // The strings are handed over, not lent: the queued bootstrap can outlive this request, since
    // the wait ends at its 75 s limit while the opening runs on.
    auto outcome = co_await init_user_database_single_flight(
        std::move(user_id), std::move(user_name), std::move(user_email));
    if (!outcome) co_return Answer::failure(outcome.error());
    co_return Answer::text(*outcome);
}

rt::Task<Answer> reset_database_command(Request& req) {
    Args args(req);
    std::string user_id;
    if (!args.read("userId", user_id)) co_return args.failure();
    log::info(kDatabaseCommandsTarget, "Iniciando reset do banco de dados", {{"user_id", user_id}});
    // Borrowing user_id is fine because it lives in the coroutine frame, which stays suspended
    // until run_blocking has the result.
    auto reset = [&user_id] { return db::reset_database(user_id); };
    auto result = co_await rt::run_blocking(reset);
    if (!result) {
        const std::string text = result.error().to_string();
        log::error(kDatabaseCommandsTarget, "[Interface] - erro ao resetar banco",
                   {{"error", text}});
        co_return Answer::failure(text);
    }
    co_return Answer::text("Banco de dados resetado com sucesso");
}

// The defaults are themselves an answer: with no user given, get_database_path sends this object
// untouched, with no path, both flags false and size 0.
struct DatabasePathInfo {
    std::optional<std::string> path;
    std::optional<std::string> directory;
    bool exists = false;
    bool dir_exists = false;
    std::uint64_t size_bytes = 0;
};

std::string path_info_json(const DatabasePathInfo& info) {
    std::string out;
    records::JsonWriter w(out);
    w.begin_object();
    w.member("path", info.path);
    w.member("directory", info.directory);
    w.member("exists", info.exists);
    w.member("dir_exists", info.dir_exists);
    w.member("size_bytes", info.size_bytes);
    // Binary megabytes, with the fraction kept: 1572864 bytes give 1.5.
    w.member("size_mb", static_cast<double>(info.size_bytes) / 1024.0 / 1024.0);
    w.end_object();
    return out;
}

// Any stat failure counts as false, so a path that may not be read looks the same as one that is
// missing. Symbolic links are followed.
bool can_stat(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// An absent file counts as 0 instead of failing, which lets the caller add up side files that may
// not exist.
std::uint64_t length_if_present(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

std::expected<DatabasePathInfo, std::string> database_path_info(const std::string& user_id) {
    auto path = db::get_user_db_path(user_id);
    if (!path) return std::unexpected(path.error());
    if (!path->has_parent_path()) return std::unexpected(std::string("Caminho inválido"));
    const fs::path dir = path->parent_path();
    DatabasePathInfo info;
    info.path = path->string();
    info.directory = dir.string();
    info.exists = can_stat(*path);
    info.dir_exists = can_stat(dir);
    // The size covers the main file and SQLite's write-ahead and shared-memory files.
    // replace_extension works on a copy, so u.db yields u.db-wal and u.db-shm while path stays as
    // it was. With 4096 bytes in u.db, no u.db-wal and 32768 in u.db-shm, the sum is 36864.
    info.size_bytes = length_if_present(*path) +
                      length_if_present(fs::path(*path).replace_extension("db-wal")) +
                      length_if_present(fs::path(*path).replace_extension("db-shm"));
    return info;
}

rt::Task<Answer> get_database_path(Request& req) {
    Args args(req);
    std::optional<std::string> user_id;
    if (!args.read("userId", user_id)) co_return args.failure();
    // A missing userId is a successful answer, not a failure.
    if (!user_id) co_return Answer::value(path_info_json(DatabasePathInfo{}));
    auto read = [&user_id] { return database_path_info(*user_id); };
    auto info = co_await rt::run_blocking(read);
    if (!info) co_return Answer::failure(info.error());
    co_return Answer::value(path_info_json(*info));
}

}  // namespace

void register_database_commands(Registry& r) {
    r.async("init_user_database", &init_user_database);
    r.async("reset_database_command", &reset_database_command);
    r.async("get_database_path", &get_database_path);
}

}  // namespace orvane::ipc::storage
