/*
 * Decides whether a path names an acceptable photo or video and gathers the facts recorded about
 * it. classify_media_name judges the text of the path alone, and finish_classification then
 * confirms a regular file and reads its size; the blocking and the coroutine entry points both
 * chain these two steps, so a refused name costs no file-system call. Refusals travel as
 * Portuguese texts, which refusal_status later searches for key words, so wording and status are
 * tied together. relative_folder_of works separately, comparing a path with its monitored root
 * component by component. The functions share no mutable state.
 */
#include "actors/monitoring/classify.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "shared/classifiers.hpp"
#include "shared/log.hpp"
#include "shared/paths.hpp"

namespace orvane::monitoring {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHelpersTarget = "app::modules::monitor::watcher_helpers";

// Length of the valid UTF-8 sequence at text[i], or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
    // Reads bytes as unsigned; where plain char is signed, bytes from 0x80 up would be negative
    // and fail the range tests below.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t len;
    std::uint32_t cp;
    // C0 and C1 could only begin overlong forms, and bytes above F4 would go past U+10FFFF, so
    // they fall through to 0, as do stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this also keeps the loop below within
    // bounds.
    if (i + len > text.size()) return 0;
    // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to
    // 0x20AC, the euro sign.
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Refuses what the lead byte alone can't rule out: E0 80 80 is an overlong zero, and ED A0 80
    // decodes to the surrogate 0xD800.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// Folds A to Z only; other bytes must match exactly, so an accented capital differs from its small
// letter.
bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// The extension after the last dot, when that dot is not the name's first character.
std::optional<std::string_view> extension_of(std::string_view name) {
    // Needed because the last dot of ".." is at index 1 and would otherwise pass as the start of
    // an empty extension.
    if (name == "..") return std::nullopt;
    // "a.tar.gz" gives "gz", ".tmp" gives nothing, and "a." gives an empty but present extension.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// Expects a lower-cased extension: "JPG" would get the generic type. finish_classification passes
// the one classify_media_name has already lowered.
std::string_view mime_for_extension(std::string_view ext) {
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "mp4") return "video/mp4";
    if (ext == "mov") return "video/quicktime";
    return "application/octet-stream";
}

// The non-empty components as `std::filesystem::path` iterates them ("/" first for an absolute
// path), without building a path: this runs for every discovered file.
std::vector<std::string> components(std::string_view p) {
    // Doubled and trailing slashes leave no component: "/data//fotos/" gives "/", "data", "fotos",
    // so a root matches with or without its final slash.
    std::vector<std::string> out;
    if (p.starts_with('/')) out.emplace_back("/");
    for (std::size_t at = 0; at < p.size();) {
        // With no further slash, find answers npos and min turns it into the end of the text; `at`
        // then moves past the end and the loop stops.
        const std::size_t end = std::min(p.find('/', at), p.size());
        if (end > at) out.emplace_back(p.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = utf8_sequence(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = utf8_sequence(text, i);
        // Steps over a single byte, so decoding resumes at the next possible start: E2 82 41
        // yields two U+FFFD and then "A". A replaced byte grows to three, so the output can exceed
        // the reserved size.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool is_system_file_name(std::string_view name) {
    // These tests come first and cover every dot-file, so hidden names are refused as system
    // files, whatever their extension.
    if (name.starts_with('.') || name.starts_with("~$") || name.ends_with('~')) return true;
    if (auto ext = extension_of(name); ext && iequals_ascii(*ext, "tmp")) return true;
    static constexpr std::array<std::string_view, 12> kNames{
        "thumbs.db", "desktop.ini", ".ds_store",   ".localized", ".gitignore", ".gitkeep",
        ".lrcat",    ".lrcat-data", ".lrcat-lock", ".lrdata",    ".lrprev",    ".lrmprev"};
    for (auto n : kNames)
        if (iequals_ascii(name, n)) return true;
    return false;
}

// The first failing test decides the reason: name, system file, folder, missing extension,
// unsupported extension. ".foto.jpg" is therefore reported as a system file although its extension
// is accepted.
std::expected<MediaName, std::string> classify_media_name(std::string_view path) {
    const fs::path p{std::string(path)};
    const std::string name = p.filename().string();
    // A path ending in a slash has an empty file name and is refused here.
    if (name.empty() || !is_valid_utf8(name))
        return std::unexpected(fmt::format("Nome de arquivo inválido: {}", path));
    if (is_system_file_name(name))
        return std::unexpected(fmt::format("Arquivo do sistema ignorado: {}", name));
    const std::string dir = p.parent_path().string();
    if (!is_valid_utf8(dir)) return std::unexpected(fmt::format("Diretório inválido: {}", path));
    auto raw_ext = extension_of(name);
    if (!raw_ext) return std::unexpected(fmt::format("Arquivo sem extensão: {}", name));
    // Only the extension is lowered; "IMG.JPG" keeps its file name and gets the extension "jpg".
    std::string ext = lower_text(*raw_ext);
    std::string media;
    if (ext == "jpg" || ext == "jpeg") {
        media = "photo";
    } else if (ext == "mp4" || ext == "mov") {
        media = "video";
    } else {
        return std::unexpected(fmt::format("Extensão não suportada: .{} (arquivo: {})", ext, name));
    }
    return MediaName{name, dir, std::move(ext), std::move(media)};
}

namespace {

std::expected<MediaFileInfo, std::string> finish_classification(std::string_view path,
                                                                MediaName n,
                                                                const struct stat* known = nullptr) {
    const std::string p(path);
    struct stat st {};
    // A `known` entry that isn't a regular file, such as a link seen by lstat, is ignored and stat
    // follows it, so a link to a regular file is accepted with its target's size.
    if (known && S_ISREG(known->st_mode)) {
        st = *known;
    } else if (::stat(p.c_str(), &st) != 0) {
        // This stat is the existence test: whatever makes it fail (a closed folder above, a
        // link loop) leaves the file as good as missing.
        return std::unexpected(fmt::format("Arquivo não encontrado: {}", path));
    }
    // Reached with a refusal only after a fresh stat, since `known` is used only when it is
    // already regular.
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(
            fmt::format("Erro ao ler metadados de {}: não é um arquivo regular", path));
    }
    MediaFileInfo info;
    info.full_path = p;
    info.directory_path = std::move(n.directory_path);
    info.file_name = std::move(n.file_name);
    // Must come before the next line, which moves the extension away.
    info.file_mime = std::string(mime_for_extension(n.file_extension));
    info.file_extension = std::move(n.file_extension);
    info.media_type = std::move(n.media_type);
    info.file_size = static_cast<std::uint64_t>(st.st_size);
    return info;
}

}  // namespace

// `known` saves a system call per file when a directory walk already holds the metadata. Without
// it the file is read with stat.
std::expected<MediaFileInfo, std::string> classify_media_file_blocking(std::string_view path,
                                                                      const struct stat* known) {
    auto name = classify_media_name(path);
    if (!name) return std::unexpected(std::move(name.error()));
    return finish_classification(path, std::move(*name), known);
}

rt::Task<std::expected<MediaFileInfo, std::string>> classify_media_file(std::string path) {
    // The name test needs no disk access, so it runs before any blocking job is started.
    auto name = classify_media_name(path);
    if (!name) co_return std::unexpected(std::move(name.error()));
    // Captures by reference only: the closure handed to the blocking pool must be trivially
    // copyable (g++ 12 copies it bitwise on the way).
    MediaName& n = *name;
    // `path` and `name` live in this coroutine's frame until the job returns, which keeps the
    // captured references valid.
    auto info = co_await rt::run_blocking(
        [&path, &n] { return finish_classification(path, std::move(n)); });
    co_return info;
}

std::string_view refusal_status(std::string_view reason) {
    // Matches words inside the texts built by classify_media_name: "Arquivo do sistema ignorado"
    // leads to "system_file". Rewording that message would change the status.
    if (reason.find("sistema") != std::string_view::npos ||
        reason.find("DS_Store") != std::string_view::npos)
        return "system_file";
    if (reason.find("oculto") != std::string_view::npos) return "hidden_file";
    return "invalid_extension";
}

std::string invalid_notification_reason(std::string_view reason) {
    return fmt::format("Inválido: {}", reason);
}

std::string_view cache_media_type(std::string_view file_name) {
    // Doesn't check that the name is acceptable media: a name with no extension or an unknown one
    // also answers "video".
    auto ext = extension_of(file_name);
    if (ext) {
        std::string lower = lower_text(*ext);
        if (lower == "jpg" || lower == "jpeg") return "photo";
    }
    return "video";
}

std::optional<std::string> relative_folder_of(std::string_view path, std::string_view root) {
    // For "/data/fotos/2024/a/x.jpg" under "/data/fotos", the three root components match, `rel`
    // becomes "2024", "a", "x.jpg", and the answer is "2024/a".
    const auto pc = components(path);
    const auto rc = components(root);
    std::vector<std::string> rel;
    // A root longer than the path can't contain it; testing this first also keeps pc[i] in range.
    bool under = rc.size() <= pc.size();
    for (std::size_t i = 0; under && i < rc.size(); ++i) under = pc[i] == rc[i];
    auto fields = [&] {
        return std::vector<log::Field>{{"file_path", utf8_lossy(path)},
                                       {"monitoring_root", utf8_lossy(root)}};
    };
    if (under) {
        rel.assign(pc.begin() + static_cast<std::ptrdiff_t>(rc.size()), pc.end());
    } else {
        log::warn(
            kHelpersTarget,
            "[WatcherHelpers] strip_prefix falhou - path pode estar fora do root de monitoramento",
            fields());
        // Second attempt on the text, with backslashes turned into slashes. "C:\fotos\a\x.jpg" is
        // a single component at first, but below "C:\fotos" it now leaves "/a/x.jpg" and gives
        // "a".
        std::string p = utf8_lossy(path), r = utf8_lossy(root);
        for (char& c : p)
            if (c == '\\') c = '/';
        for (char& c : r)
            if (c == '\\') c = '/';
        p = strip_trailing_slashes(std::move(p));
        r = strip_trailing_slashes(std::move(r));
        // A prefix counts only at a folder boundary: "/data/fotos" is not a prefix of
        // "/data/fotos-old/x".
        if (r.size() < p.size() && p.starts_with(r) && (r.empty() || p[r.size()] == '/')) {
            // Leading slashes must go, or components would put "/" first and the result would no
            // longer be relative.
            std::string_view rest = std::string_view(p).substr(r.size());
            while (rest.starts_with('/')) rest.remove_prefix(1);
            rel = components(rest);
        } else {
            log::warn(kHelpersTarget, "[WatcherHelpers] Arquivo está fora do root de monitoramento",
                      fields());
            return std::nullopt;
        }
    }
    // A lone component is the file itself, directly in the root, so there is no subfolder to
    // report.
    if (rel.size() < 2) return std::nullopt;
    std::string parent;
    // Stops before the last component, which is the file name.
    for (std::size_t i = 0; i + 1 < rel.size(); ++i) {
        if (!parent.empty()) parent += '/';
        parent += rel[i];
    }
    // components keeps "." as it is, so "/r/./x.jpg" under "/r" gets here with the parent "." and
    // counts as directly in the root.
    if (parent.empty() || parent == ".") return std::nullopt;
    return normalize_path_separators(utf8_lossy(parent));
}

}  // namespace orvane::monitoring
