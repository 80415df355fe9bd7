/*
 * Decides whether a plug-in command may run and on which paths or URLs. build_permission_set()
 * fills the tables, check_plugin_command() matches a command key and its caller against the grants
 * and returns the scopes that apply, and path_in_scope() or url_in_scope() then tests the actual
 * argument against them. The scopes are pointers into the permission set, so the set must stay
 * alive and unchanged while they are used. Passing the command check alone says nothing about the
 * argument.
 */
#include "context/permissions.hpp"

#include <fmt/format.h>

#include <initializer_list>

namespace orvane::context {
namespace {

// A grant for the window labelled "main" on the shell's own page. Without a scope number it lets
// the command through but adds no paths to it.
CommandGrant grant(std::optional<int> scope = std::nullopt) {
    CommandGrant g;
    g.window_patterns = {"main"};
    g.local_origin = true;
    g.scope_id = scope;
    return g;
}

// Adds to the grants already listed for a command, so several calls for one plug-in build up;
// allow_scoped() starts the list afresh instead.
void allow(PermissionSet& set, std::string_view plugin, std::initializer_list<std::string_view> commands, int grants) {
    for (auto c : commands) {
        auto& list = set.allowed[fmt::format("plugin:{}|{}", plugin, c)];
        for (int i = 0; i < grants; ++i) list.push_back(grant());
    }
}

// The unscoped grant does not widen the scoped one: check_plugin_command() collects scope entries
// only from grants with a number, and an argument must match one of those.
void allow_scoped(PermissionSet& set, std::string_view command, int scope, bool with_unscoped) {
    auto& list = set.allowed[fmt::format("plugin:fs|{}", command)];
    list.clear();
    if (with_unscoped) list.push_back(grant());
    list.push_back(grant(scope));
}

ScopeEntry paths(std::initializer_list<std::string_view> patterns) {
    ScopeEntry e;
    for (auto p : patterns) e.allow.push_back({std::string(p), {}});
    return e;
}

// Splits at '/', dropping empty pieces.
std::vector<std::string_view> segments(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    // A trailing or doubled '/' yields an empty piece that is dropped, so "/a//b/" and "/a/b" give
    // the same two segments.
    while (i <= s.size()) {
        auto j = s.find('/', i);
        if (j == std::string_view::npos) j = s.size();
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

bool match_segments(const std::vector<std::string_view>& pat, std::size_t pi, const std::vector<std::string_view>& txt,
                    std::size_t ti) {
    if (pi == pat.size()) return ti == txt.size();
    if (pat[pi] == "**") {
        // "**" at the end needs at least one segment: "dir/**" is what lies below dir.
        if (pi + 1 == pat.size()) return ti < txt.size();
        for (std::size_t k = ti; k <= txt.size(); ++k)
            if (match_segments(pat, pi + 1, txt, k)) return true;
        return false;
    }
    if (ti == txt.size()) return false;
    return glob_match(pat[pi], txt[ti]) && match_segments(pat, pi + 1, txt, ti + 1);
}

std::string expand(std::string_view pattern, const ScopeFolders& folders) {
    auto replace = [&](std::string_view var, const std::filesystem::path& value) -> std::optional<std::string> {
        if (pattern.substr(0, var.size()) != var) return std::nullopt;
        auto rest = pattern.substr(var.size());
        // The variable must be a whole first segment: "$APPDATA/x" is expanded, "$APPDATAX" is
        // left as it is and later fails for not starting with '/'.
        if (!rest.empty() && rest.front() != '/') return std::nullopt;
        if (value.empty()) return std::string("\x01");  // unknown folder: matches nothing
        return value.string() + std::string(rest);
    };
    // The longer name first: "$APPLOCALDATA" also begins with "$APP".
    if (auto r = replace("$APPLOCALDATA", folders.app_local_data)) return *r;
    if (auto r = replace("$APPDATA", folders.app_data)) return *r;
    return std::string(pattern);
}

// Only absolute patterns and paths can match through "**" alone or an expanded folder. The lone
// "**" is handled apart because match_segments() would want at least one segment, which the root
// "/" does not have.
bool path_matches(std::string_view pattern, const std::string& path, const ScopeFolders& folders) {
    auto expanded = expand(pattern, folders);
    if (expanded == "\x01") return false;
    if (expanded == "**") return !path.empty() && path.front() == '/';
    if (expanded.empty() || expanded.front() != '/') return false;
    return match_segments(segments(expanded), 0, segments(path), 0);
}

}  // namespace

PermissionSet build_permission_set() {
    PermissionSet set;
    allow(set, "app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
                       "shell_version"},
          2);
    allow(set, "dialog", {"ask", "confirm", "message", "open", "save"}, 2);
    // The folder listing of the page's own chooser (headless). It carries no scope of its own: the
    // shell lists only where "plugin:fs|read_dir" may read.
    allow(set, "dialog", {"browse"}, 2);
    allow(set, "event", {"emit", "emit_to", "listen", "unlisten"}, 2);
    allow(set, "fs", {"read_text_file", "read_text_file_lines", "read_text_file_lines_next", "scope-app-index",
                      "scope-app-recursive"},
          1);
    allow_scoped(set, "read_file", 1, true);
    allow_scoped(set, "read_dir", 2, true);
    allow_scoped(set, "open", 3, false);
    allow_scoped(set, "write", 3, false);
    allow_scoped(set, "write_file", 3, false);
    allow_scoped(set, "exists", 4, true);
    allow_scoped(set, "stat", 5, false);
    allow_scoped(set, "mkdir", 6, true);
    allow_scoped(set, "remove", 7, false);
    allow_scoped(set, "rename", 8, false);
    allow_scoped(set, "copy_file", 9, false);
    allow(set, "image", {"from_bytes", "from_path", "new", "rgba", "size"}, 1);
    allow(set, "menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                        "set_checked", "set_enabled", "set_icon", "set_text", "text"},
          2);
    allow(set, "notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel",
                                "get_active", "get_pending", "list_channels", "permission_state",
                                "register_action_types", "register_listener", "remove_active", "show"},
          1);
    allow(set, "notification", {"is_permission_granted", "notify", "request_permission"}, 2);
    set.allowed["plugin:opener|open_path"] = {grant(10)};
    allow(set, "opener", {"open_url", "reveal_item_in_dir"}, 2);
    // The dashboard's address for the page that opens it in its own browser (headless).
    allow(set, "opener", {"dashboard_address"}, 2);
    allow(set, "path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                        "resolve_directory"},
          1);
    allow(set, "resources", {"close"}, 2);
    allow(set, "shell", {"open"}, 2);
    allow(set, "tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
          2);
    allow(set, "webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}, 1);
    allow(set, "window", {"available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                          "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
                          "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
                          "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
                          "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
                          "scale_factor", "theme", "title"},
          2);

    // The numbers below are the ones handed to allow_scoped() and grant() above, and the two must
    // be kept in step. A number without an entry here is skipped by the check and so allows no
    // path.
    auto app_folders = paths({"$APPDATA/**", "$APPLOCALDATA/**"});
    set.command_scopes[1] = paths({"**"});
    set.command_scopes[2] = paths({"**"});
    set.command_scopes[3] = app_folders;
    set.command_scopes[4] = paths({"**"});
    set.command_scopes[5] = paths({"**"});
    set.command_scopes[6] = app_folders;
    set.command_scopes[7] = app_folders;
    set.command_scopes[8] = app_folders;
    set.command_scopes[9] = paths({"**"});
    set.command_scopes[10] = paths({"**"});

    // An empty entry allows nothing by itself. A command of this plug-in with only unscoped
    // grants, such as read_text_file, passes the command check, yet path_in_scope() is false for
    // every path.
    set.global_scopes["fs"] = {};
    ScopeEntry opener;
    for (auto u : {"mailto:*", "tel:*", "http://*", "https://*"}) opener.allow.push_back({{}, u});
    set.global_scopes["opener"] = opener;
    return set;
}

std::string not_allowed_text(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }

std::expected<Scopes, std::string> check_plugin_command(const PermissionSet& set, std::string_view key,
                                                        const Caller& caller) {
    auto refuse = [&] { return std::unexpected(not_allowed_text(key)); };
    // A denied key is refused before the grants are read, whoever calls.
    if (set.denied.find(std::string(key)) != set.denied.end()) return refuse();
    auto it = set.allowed.find(std::string(key));
    if (it == set.allowed.end()) return refuse();
    Scopes scopes;
    bool kept = false;
    // Each grant that fits the caller adds its scope, so the result is the union of them. One
    // fitting grant is enough to keep the command, even when it has no scope.
    for (const auto& g : it->second) {
        bool window_ok = false;
        for (const auto& p : g.window_patterns)
            if (glob_match(p, caller.window_label)) window_ok = true;
        if (!window_ok || (g.local_origin && !caller.local_origin)) continue;
        kept = true;
        if (g.scope_id) {
            auto s = set.command_scopes.find(*g.scope_id);
            if (s != set.command_scopes.end()) scopes.entries.push_back(&s->second);
        }
    }
    if (!kept) return refuse();
    // "plugin:<name>|..."
    auto bar = key.find('|');
    if (bar != std::string_view::npos && key.size() > 7) {
        // Skips the seven characters of "plugin:". For "plugin:fs|read_dir" the bar is at 9, so
        // two characters are taken and the global scope of "fs" is added.
        auto plugin = std::string(key.substr(7, bar - 7));
        if (auto g = set.global_scopes.find(plugin); g != set.global_scopes.end()) scopes.entries.push_back(&g->second);
    }
    return scopes;
}

// A matching deny record ends the search at once, while an allow match only sets the flag, so a
// deny in a later entry still wins. Without entries the answer is false.
bool path_in_scope(const Scopes& scopes, const std::filesystem::path& path, const ScopeFolders& folders) {
    auto text = path.string();
    bool allowed = false;
    for (const auto* e : scopes.entries) {
        for (const auto& r : e->deny)
            if (!r.path.empty() && path_matches(r.path, text, folders)) return false;
        for (const auto& r : e->allow)
            if (!r.path.empty() && path_matches(r.path, text, folders)) allowed = true;
    }
    return allowed;
}

bool url_in_scope(const Scopes& scopes, std::string_view url) {
    bool allowed = false;
    for (const auto* e : scopes.entries) {
        for (const auto& r : e->deny)
            if (!r.url.empty() && glob_match(r.url, url, true)) return false;
        for (const auto& r : e->allow)
            if (!r.url.empty() && glob_match(r.url, url, true)) allowed = true;
    }
    return allowed;
}

bool glob_match(std::string_view pattern, std::string_view text, bool star_crosses_slash) {
    // Iterative match with one back-track point for the last '*'.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        // The '*' is excluded here so that a star in the text is not taken as a plain equal
        // character, which would lose the wildcard.
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t]) && pattern[p] != '*' &&
            !(pattern[p] == '?' && !star_crosses_slash && text[t] == '/')) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos && (star_crosses_slash || text[mark] != '/')) {
            // On a mismatch the last '*' takes one more character and matching resumes behind it.
            // "*.js" against "a.b.js" fails at the first dot's "b", moves the mark on and succeeds
            // from the second dot. Going back to the latest star only is enough, since an earlier
            // one could gain nothing more.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace orvane::context
