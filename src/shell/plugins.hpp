// The shell's plug-ins behind the permission check: file system, opener, and the folder listing
// of the page's own chooser.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "context/permissions.hpp"
#include "interface/core/command.hpp"

namespace orvane::shell {

// "plugin:fs|<command>" under the scopes its grants carry. `write_scopes` are those of a writing
// command ("write_file"): a copy's destination must lie in them.
ipc::Answer fs_command(std::string_view command, const nlohmann::json& args, const context::Scopes& scopes,
                       const context::Scopes& write_scopes, const context::ScopeFolders& folders);

// "plugin:opener|<command>".
ipc::Answer opener_command(std::string_view command, const nlohmann::json& args, const context::Scopes& scopes,
                           const context::ScopeFolders& folders);

// "plugin:dialog|browse": one folder for the page's own chooser, under the folder-reading scopes.
// `args`: `path` (empty: the home folder; "~" stands for it), `hidden` (also names beginning with
// "."), `extensions` (files only of these, case ignored; folders are always listed). Answers
// {path, parent, home, entries}; a refusal is {code, path, detail} with the code "not_absolute",
// "outside_scope", "not_found", "not_directory" or "unreadable".
ipc::Answer browse_folder(const nlohmann::json& args, const context::Scopes& scopes, const context::ScopeFolders& folders);

// $HOME, else the account's home folder, else "/".
std::string home_folder();

// The path argument made absolute and canonical (symbolic links and ".." resolved as far as
// the path exists); nothing for a relative or empty path.
std::optional<std::filesystem::path> canonical_path(std::string_view path);

// A text member of `args`, or nothing.
std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view key);

}  // namespace orvane::shell
