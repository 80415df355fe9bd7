// Describing local files for the front end: one path, or every file of a folder tree.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "shared/records/frontend_answers.hpp"

namespace orvane::ipc::system {

// "Arquivo não encontrado" when the path (links followed) has no attributes; "Erro ao ler
// metadados: {}" when the second look fails. A folder is described like a file.
[[nodiscard]] std::expected<records::FileMetadata, std::string> read_file_info(const std::string& path);

// Appends the files of `folder` (and, with `recursive`, of its subfolders, depth first where
// each folder stands among its parent's entries). Links are followed, but a folder that is
// already on the way down is never entered again, so a loop through links ends. Fails with
// "Erro ao ler diretório: {}" / "Erro ao ler entrada: {}".
[[nodiscard]] std::expected<void, std::string> collect_folder_files(
    const std::string& folder, std::vector<records::FileMetadata>& out, bool recursive);

}  // namespace orvane::ipc::system
