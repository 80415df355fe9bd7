// The opener plug-in: addresses within the opener's scope, paths within the command's, and the
// dashboard's address for a page that opens it itself.
#include <fmt/format.h>

#include "interface/system/links.hpp"
#include "platform/opener/opener.hpp"
#include "shell/plugins.hpp"

namespace orvane::shell {

ipc::Answer opener_command(std::string_view command, const nlohmann::json& args, const context::Scopes& scopes,
                           const context::ScopeFolders& folders) {
    auto done = [](std::expected<void, std::string> r) {
        return r ? ipc::Answer::null() : ipc::Answer::failure(r.error());
    };
    if (command == "open_url") {
        auto url = text_arg(args, "url");
        if (!url) return ipc::Answer::failure("missing or invalid `url`");
        if (!context::url_in_scope(scopes, *url)) return ipc::Answer::failure(fmt::format("Not allowed to open url {}", *url));
        return done(platform::opener::open_url(*url));
    }
    if (command == "dashboard_address") {
        // Headless the page opens the dashboard in a tab of its own browser: it asks for the
        // address `open_dashboard_checkin` would hand to the desktop's opener, with its failures.
        auto path = text_arg(args, "path");
        if (!path) return ipc::Answer::failure("missing or invalid `path`");
        auto address = ipc::system::dashboard_checkin_address(*path);
        return address ? ipc::Answer::text(*address) : ipc::Answer::failure(address.error());
    }
    if (command == "open_path" || command == "reveal_item_in_dir") {
        auto raw = text_arg(args, "path");
        if (!raw) return ipc::Answer::failure("missing or invalid `path`");
        auto path = canonical_path(*raw);
        if (!path) return ipc::Answer::failure(fmt::format("path must be absolute: {}", *raw));
        if (command == "reveal_item_in_dir") return done(platform::opener::reveal(path->string()));
        if (!context::path_in_scope(scopes, *path, folders))
            return ipc::Answer::failure(fmt::format("Not allowed to open path {}", *raw));
        return done(platform::opener::open_path(path->string()));
    }
    return ipc::Answer::failure(fmt::format("plugin:opener|{} is not available", command));
}

}  // namespace orvane::shell
