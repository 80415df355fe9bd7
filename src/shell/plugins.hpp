// The shell's plug-ins behind the permission check: file system and opener.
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

// The path argument made absolute and canonical (symbolic links and ".." resolved as far as
// the path exists); nothing for a relative or empty path.
std::optional<std::filesystem::path> canonical_path(std::string_view path);

// A text member of `args`, or nothing.
std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view key);

}  // namespace orvane::shell
