// Registers the handlers of this group in the command table: the token commands, each a thin
// door to the token store (the token itself is never logged).
#include "http/token.hpp"
#include "interface/core/groups.hpp"

namespace orvane::ipc {
namespace {

Answer get_token(Request&) {
    auto token = http::get_token();
    if (!token) return Answer::failure(token.error());
    return Answer::text(*token);
}

Answer store_token(Request& req) {
    Args args(req);
    std::string token;
    if (!args.read("token", token)) return args.failure();
    if (auto r = http::store_token(token); !r) return Answer::failure(r.error());
    return Answer::null();
}

Answer delete_token(Request& req) {
    // The token the service refused, when the page names it: only that sign-in ends.
    Args args(req);
    std::optional<std::string> refused;
    if (!args.read("token", refused)) return args.failure();
    std::optional<std::string_view> named;
    if (refused) named = *refused;
    if (auto r = http::delete_token(named); !r) return Answer::failure(r.error());
    return Answer::null();
}

}  // namespace

void register_auth_commands(Registry& r) {
    r.sync("get_token", &get_token);
    r.sync("store_token", &store_token);
    r.sync("delete_token", &delete_token);
}

}  // namespace orvane::ipc
