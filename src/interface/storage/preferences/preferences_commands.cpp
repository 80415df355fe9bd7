// The preference commands: one text value per key in the user's database. Failures are the
// Database kind of AppError.
#include "database/preferences.hpp"
#include "interface/storage/handlers.hpp"
#include "shared/log.hpp"

namespace orvane::ipc::storage {
namespace {

constexpr std::string_view kPreferencesCommandsTarget = "app::interface::storage::preferences";

rt::Task<Answer> get_preference(Request& req) {
    Args args(req);
    std::string key;
    if (!args.read("key", key)) co_return args.failure();
    log::debug(kPreferencesCommandsTarget, "Buscando preferência", {{"key", key}});
    // The key is captured by reference and must outlive the blocking call, which it does as a
    // local of the suspended coroutine.
    auto read = [&key] { return db::get_preference_value(key); };
    auto value = co_await rt::run_blocking(read);
    // The result has two levels: the outer one tells failure from success, the inner one whether
    // the key has a value. A key without a value is answered as null, while a stored empty string
    // is answered as empty text.
    if (!value) co_return Answer::error(AppError::database(value.error()));
    if (!*value) co_return Answer::null();
    co_return Answer::text(**value);
}

rt::Task<Answer> set_preference(Request& req) {
    Args args(req);
    std::string key;
    std::string value;
    // Both arguments must be read before anything is logged or written, so a bad request leaves
    // the stored value as it was.
    if (!args.read("key", key) || !args.read("value", value)) co_return args.failure();
    // The value itself may be private; only its length is logged.
    log::debug(kPreferencesCommandsTarget, "Salvando preferência",
               {{"key", key}, {"value_len", value.size()}});
    auto write = [&key, &value] { return db::set_preference_value(key, value); };
    auto saved = co_await rt::run_blocking(write);
    if (!saved) co_return Answer::error(AppError::database(saved.error()));
    co_return Answer::null();
}

rt::Task<Answer> clear_all_preferences(Request&) {
    // Logged as a warning before the work starts, so the request leaves a trace even when the
    // deletion fails.
    log::warn(kPreferencesCommandsTarget, "[Interface] - limpando TODAS as preferências");
    auto clear = [] { return db::clear_all_preferences(); };
    auto cleared = co_await rt::run_blocking(clear);
    if (!cleared) co_return Answer::error(AppError::database(cleared.error()));
    co_return Answer::null();
}

}  // namespace

// The names in quotes are what callers use; the handlers themselves are not visible outside this
// file.
void register_preference_commands(Registry& r) {
    r.async("get_preference", &get_preference);
    r.async("set_preference", &set_preference);
    r.async("clear_all_preferences", &clear_all_preferences);
}

}  // namespace orvane::ipc::storage
