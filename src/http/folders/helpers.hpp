// The folders endpoint of a target and media kind, the media-kind words, the reading of a
// folder tree answer and the split of a folder path.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::records {
struct FolderPath;
}

namespace orvane::http::folders {

// "albuns/123/fotos/pastas": target word from the lower-cased type ("event"/"evento" →
// "events", "album"/"albun" → "albuns", anything else "albuns" with a WARN), media word from the
// lower-cased media type ("foto"/"fotos"/"photo" → "fotos", "video"/"videos" → "videos", anything
// else an error). The target id is percent-encoded as one path segment.
[[nodiscard]] std::expected<std::string, std::string> build_folders_endpoint(
    std::string_view target_id, std::string_view target_type, std::string_view media_type);

// "photo" or "video"; an unknown word is "photo" with a WARN.
std::string_view normalize_media_type(std::string_view media_type);

// The root's children: {"data": tree}, the subscription answer ("AccessDenied"), the bare tree;
// else "JSON parse error: {}. Resposta: {}".
[[nodiscard]] std::expected<std::vector<records::FolderPath>, std::string> parse_folder_tree(
    std::string_view body);

// (folder name, parent path) with empty segments dropped; "Path inválido: {}" when none is left.
[[nodiscard]] std::expected<std::pair<std::string, std::string>, std::string> split_folder_path(
    std::string_view path);

// ASCII letters match either case; every other byte must be equal.
bool ascii_case_equal(std::string_view a, std::string_view b);

}  // namespace orvane::http::folders
