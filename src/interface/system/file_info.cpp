/*
 * Describes local files as metadata records, either for one path or for a whole folder tree. The
 * walk reads a folder entry by entry, goes down into subfolders when asked, and hands everything
 * else to the same function that describes a single path. It carries a stack of the folders above
 * it to stop link loops. An unreadable folder ends the whole walk, an entry without attributes is
 * skipped, and records appended before a failure stay in the caller's list.
 */
#include "interface/system/file_info.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "shared/os_error.hpp"

namespace orvane::ipc::system {
namespace {

// The high bits of the first byte give the sequence length: 0xC3 gives 2, so one byte starting
// with bits 10, such as 0xA9, must follow. A stray 0x80 gives 0 and fails.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // This check must come before the loop below, as it keeps s[i + k] within the text.
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        i += n;
    }
    return true;
}

// Invalid sequences become U+FFFD, one per byte that starts no valid sequence.
std::string lossy(std::string_view s) {
    if (valid_utf8(s)) return std::string(s);
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = n != 0 && i + n <= s.size();
        for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 0x2;
        if (ok) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            // Only one byte is passed over, so valid text after a broken start survives: 0xC3
            // followed by "A" becomes the replacement mark and then "A".
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

// The last component: empty when the path ends in a separator, "." or "..", or is not UTF-8.
std::string last_component(std::string_view path) {
    // Trailing separators and "." steps name no component of their own: "fotos/" and "fotos/."
    // are the folder "fotos".
    for (;;) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        // Only the dot goes, so the next round strips the slash before it: "a/./" becomes "a/.",
        // then "a/", then "a". A bare "." does not match here and is refused below.
        if (path.ends_with("/.")) {
            path.remove_suffix(1);
            continue;
        }
        break;
    }
    const auto sep = path.rfind('/');
    std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
    if (last == "." || last == ".." || !valid_utf8(last)) return {};
    return std::string(last);
}

// Avoids a double slash: "/" and "tmp" give "/tmp", while "/home" and "tmp" give "/home/tmp".
std::string join(const std::string& folder, std::string_view name) {
    if (!folder.empty() && folder.back() == '/') return folder + std::string(name);
    return folder + "/" + std::string(name);
}

using FolderId = std::pair<dev_t, ino_t>;

std::expected<void, std::string> walk(const std::string& folder,
                                      std::vector<records::FileMetadata>& out, bool recursive,
                                      std::vector<FolderId>& path_ids) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::unexpected("Erro ao ler diretório: " + os_error_text(errno));
    // Closes the directory on every return below, also when a nested walk fails. Each level of the
    // descent holds one open directory.
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{dir};
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared each round because the calls further down may leave an old value in it.
        errno = 0;
        dirent* e = ::readdir(dir);
        if (!e) {
            if (errno != 0) return std::unexpected("Erro ao ler entrada: " + os_error_text(errno));
            return {};
        }
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        const std::string path = join(folder, lossy(name));
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (!recursive) continue;
            // Device and inode identify a folder whatever path led to it, so a link back to a
            // parent is recognised although its text differs.
            const FolderId id{st.st_dev, st.st_ino};
            bool on_path = false;
            for (const auto& p : path_ids) on_path = on_path || p == id;
            if (on_path) continue;
            path_ids.push_back(id);
            auto r = walk(path, out, recursive, path_ids);
            // Only folders on the current way down may block. Once this one is finished it is
            // removed, so two sibling links to the same folder are both listed.
            path_ids.pop_back();
            if (!r) return r;
        } else {
            // Everything that is not a folder lands here, and a file that vanished since the stat
            // above is left out without an error.
            auto info = read_file_info(path);
            if (info) out.push_back(std::move(*info));
        }
    }
}

}  // namespace

std::expected<records::FileMetadata, std::string> read_file_info(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string("Arquivo não encontrado"));
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected("Erro ao ler metadados: " + os_error_text(errno));
    records::FileMetadata m;
    m.name = last_component(path);
    m.path = path;
    m.size = static_cast<std::uint64_t>(st.st_size);
    m.extension = m.name.empty() ? std::string() : records::file_extension_of(m.name);
    m.mime_type = std::string(records::mime_type_for_extension(m.extension));
    m.modified = records::modified_text(static_cast<std::int64_t>(st.st_mtim.tv_sec));
    return m;
}

std::expected<void, std::string> collect_folder_files(const std::string& folder,
                                                      std::vector<records::FileMetadata>& out,
                                                      bool recursive) {
    std::vector<FolderId> path_ids;
    struct stat st {};
    // The starting folder goes on the stack first, so a link back to it is not entered. If this
    // stat fails, the stack stays empty and opendir in the walk reports the error.
    if (::stat(folder.c_str(), &st) == 0) path_ids.push_back({st.st_dev, st.st_ino});
    return walk(folder, out, recursive, path_ids);
}

}  // namespace orvane::ipc::system
