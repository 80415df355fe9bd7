/*
 * Turns a target and a media kind into the endpoint of its folder listing and holds the text rules
 * that the hierarchy and search code share. The search builds its endpoints here, passes the
 * answer bodies to the tree parser and compares folder names without regard to ASCII case. The
 * hierarchy code splits paths here to walk from a folder to its parent. The functions share no
 * state, and bad input comes back as an error text or a logged fallback.
 */
#include "http/folders/helpers.hpp"

#include <fmt/format.h>

#include "http/texts.hpp"
#include "shared/classifiers.hpp"
#include "shared/log.hpp"
#include "shared/records/remote_folders.hpp"

namespace orvane::http::folders {
namespace {
constexpr std::string_view kHelpersLog = "app::http::folders::helpers";
}

std::expected<std::string, std::string> build_folders_endpoint(std::string_view target_id,
                                                               std::string_view target_type,
                                                               std::string_view media_type) {
    const std::string type = lower_text(target_type);
    std::string_view target_word = "albuns";
    if (type == "event" || type == "evento") {
        // An unknown target type still yields an endpoint, whereas an unknown media kind below
        // ends in an error.
        target_word = "events";
    } else if (type != "album" && type != "albun") {
        log::warn(kHelpersLog, "[FoldersAPI] target_type desconhecido, usando albuns",
                  {{"target_type", target_type}});
    }
    const std::string media = lower_text(media_type);
    std::string_view media_word;
    if (media == "foto" || media == "fotos" || media == "photo")
        media_word = "fotos";
    else if (media == "video" || media == "videos")
        media_word = "videos";
    else
        return std::unexpected(fmt::format(
            "media_type inválido: '{}' (deve ser 'photo'/'foto' ou 'video')", media_type));
    std::string endpoint =
        fmt::format("{}/{}/{}/pastas", target_word, encode_path_segment(target_id), media_word);
    log::debug(kHelpersLog, "[FoldersAPI] Endpoint construído",
               {{"target_id", target_id},
                {"target_type", target_type},
                {"media_type", media_type},
                {"endpoint", endpoint}});
    return endpoint;
}

// The result views a string literal, so it stays valid after the argument and the lower-cased copy
// are gone.
std::string_view normalize_media_type(std::string_view media_type) {
    const std::string media = lower_text(media_type);
    if (media == "foto" || media == "fotos" || media == "photo" || media == "photos")
        return "photo";
    if (media == "video" || media == "videos") return "video";
    log::warn(kHelpersLog, "[FoldersAPI] Media type desconhecido, usando fallback",
              {{"media_type", media_type}});
    return "photo";
}

std::expected<std::vector<records::FolderPath>, std::string> parse_folder_tree(
    std::string_view body) {
    return records::read_folder_tree_answer(body);
}

// "a//b/c/" gives the parts a, b and c, hence ("c", "a/b"). A top-level "a" gives ("a", ""), and
// callers read the empty parent as the root.
std::expected<std::pair<std::string, std::string>, std::string> split_folder_path(
    std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    // When no slash is left, end becomes path.size() and start moves one past it, which ends the
    // loop. An empty path makes one pass and adds nothing.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    if (parts.empty()) return std::unexpected(fmt::format("Path inválido: {}", path));
    std::string parent;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (i) parent += '/';
        parent += parts[i];
    }
    // The parts are views into `path`, so the name is copied into a string of its own before
    // returning.
    return std::pair<std::string, std::string>(std::string(parts.back()), std::move(parent));
}

bool ascii_case_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Only A to Z are folded, so "FOTOS" equals "fotos", but an accented capital does not
        // equal its small letter.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace orvane::http::folders
