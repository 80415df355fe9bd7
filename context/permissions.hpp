// Which plug-in commands the main window may call, and where the file-system and opener
// plug-ins may act. The program's own commands are not looked up here.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::context {

struct CommandGrant {
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    bool local_origin = true;  // only the shell's own page
    std::optional<int> scope_id;
};

// A file-system record has `path`; an opener record `path` or `url`.
struct ScopeRecord {
    std::string path;
    std::string url;
};

struct ScopeEntry {
    std::vector<ScopeRecord> allow;
    std::vector<ScopeRecord> deny;
};

struct PermissionSet {
    std::map<std::string, std::vector<CommandGrant>> allowed;
    std::map<std::string, std::vector<CommandGrant>> denied;
    std::map<int, ScopeEntry> command_scopes;
    std::map<std::string, ScopeEntry> global_scopes;
    bool app_commands_checked = false;
};

PermissionSet build_permission_set();

// Who is calling: the window's label and whether the page is the shell's own.
struct Caller {
    std::string window_label;
    bool local_origin = false;
};

// The scopes a granted plug-in command acts under: its grants' scopes and the plug-in's global one.
struct Scopes {
    std::vector<const ScopeEntry*> entries;
};

// "Command {} not allowed by ACL"
std::string not_allowed_text(std::string_view key);

// The grants kept for this caller, or the refusal text.
[[nodiscard]] std::expected<Scopes, std::string> check_plugin_command(const PermissionSet& set, std::string_view key,
                                                                      const Caller& caller);

// The values of "$APPDATA" and "$APPLOCALDATA".
struct ScopeFolders {
    std::filesystem::path app_data;
    std::filesystem::path app_local_data;
};

// Both sides are compared as given: the caller canonicalises the path first. True when an allow
// pattern matches and no deny pattern does.
bool path_in_scope(const Scopes& scopes, const std::filesystem::path& path, const ScopeFolders& folders);
bool url_in_scope(const Scopes& scopes, std::string_view url);

// Glob with "**" (any depth), "*" (within one segment) and "?".
bool glob_match(std::string_view pattern, std::string_view text, bool star_crosses_slash = false);

}  // namespace orvane::context
