// One folder of this machine for the page's own chooser (headless: no native dialog exists, and
// the browser may not run on this machine). Acts only where the folder-reading scopes reach.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <strings.h>

#include "shared/os_error.hpp"
#include "shell/plugins.hpp"

namespace orvane::shell {
namespace fs = std::filesystem;
namespace {

// Linux file names need not be valid UTF-8, and a strict dump would throw on such bytes. The
// replace handler substitutes them, so a refusal about an oddly named folder can still be built.
ipc::Answer refusal(std::string_view code, std::string_view path, std::string detail = {}) {
    nlohmann::ordered_json j;
    j["code"] = code;
    j["path"] = path;
    j["detail"] = std::move(detail);
    return {false, j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

ipc::Answer bad_args(std::string_view what) {
    return ipc::Answer::failure(fmt::format("invalid args for command plugin:dialog|browse: {}", what));
}

// Changes ASCII letters only, whatever the locale; the bytes of multi-byte UTF-8 letters pass
// through untouched. Both sides of the extension match go through here.
std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The type, size and readable fields keep these defaults when the target cannot be looked up, so a
// dangling link is listed as neither directory nor file.
struct Entry {
    std::string name;
    bool directory = false;
    bool file = false;
    bool symlink = false;
    bool hidden = false;
    bool readable = false;
    std::uint64_t size = 0;
};

// A folder the user can enter and list. The permission bits are not the whole answer: some
// folders refuse even root only when read (a process's "map_files" under /proc), so it is read
// up to its first own entry.
bool folder_listable(int parent, const std::string& name) {
    if (::faccessat(parent, name.c_str(), R_OK | X_OK, AT_EACCESS) != 0) return false;
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    // On success the stream owns the descriptor and closedir closes it; only a failed fdopendir
    // leaves it to be closed by hand.
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool listed = false;
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (!d) {
            // A null entry means either the end or an error, and only errno tells them apart,
            // hence its reset before each read. An empty folder ends with errno 0 and counts as
            // listable.
            listed = errno == 0;
            break;
        }
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
            listed = true;
            break;
        }
    }
    ::closedir(dir);
    return listed;
}

// Folders first, then by name without regard to case.
bool before(const Entry& a, const Entry& b) {
    if (a.directory != b.directory) return a.directory;
    int c = ::strcasecmp(a.name.c_str(), b.name.c_str());
    // Names equal but for case fall back to byte order, which keeps the sort deterministic:
    // "A.txt" comes before "a.txt", since 'A' is 65 and 'a' is 97.
    return c != 0 ? c < 0 : a.name < b.name;
}

}  // namespace

std::string home_folder() {
    if (const char* h = std::getenv("HOME"); h && *h == '/') return h;
    struct passwd pw{};
    struct passwd* found = nullptr;
    char buf[4096];
    // pw_dir points into buf, so it has to become the returned string before this function ends.
    // An entry that does not fit in 4096 bytes makes the call fail, and the answer is then "/".
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) return found->pw_dir;
    return "/";
}

ipc::Answer browse_folder(const nlohmann::json& args, const context::Scopes& scopes, const context::ScopeFolders& folders) {
    std::string requested;
    if (auto it = args.find("path"); it != args.end() && !it->is_null()) {
        if (!it->is_string()) return bad_args("path must be a text");
        requested = it->get<std::string>();
    }
    bool show_hidden = false;
    if (auto it = args.find("hidden"); it != args.end() && !it->is_null()) {
        if (!it->is_boolean()) return bad_args("hidden must be a boolean");
        show_hidden = it->get<bool>();
    }
    // Absent and empty differ: without a list nothing is filtered, while an empty list matches no
    // file and leaves only folders.
    std::optional<std::set<std::string>> extensions;
    if (auto it = args.find("extensions"); it != args.end() && !it->is_null()) {
        if (!it->is_array()) return bad_args("extensions must be a list");
        extensions.emplace();
        for (const auto& e : *it) {
            if (!e.is_string()) return bad_args("extensions must be texts");
            auto ext = lower(e.get<std::string>());
            if (ext.starts_with('.')) ext.erase(0, 1);
            extensions->insert(std::move(ext));
        }
    }

    const std::string home = home_folder();
    if (requested.empty()) requested = home;
    // With the home "/home/u", "~" becomes "/home/u" and "~/docs" becomes "/home/u/docs". A form
    // such as "~other" is not expanded and is refused below as not absolute.
    if (requested == "~" || requested.starts_with("~/")) requested = home + requested.substr(1);
    auto path = canonical_path(requested);
    if (!path) return refusal("not_absolute", requested);
    // The scope is tested on the canonical path, so a link inside an allowed folder is judged by
    // where it leads. Testing before stat gives a path out of scope the same answer whether it
    // exists or not, and the refusal repeats the requested text rather than the resolved one.
    if (!context::path_in_scope(scopes, *path, folders)) return refusal("outside_scope", requested);
    const std::string where = path->string();

    struct stat st{};
    if (::stat(where.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return refusal("not_found", where, os_error_text(err));
        return refusal("unreadable", where, os_error_text(err));
    }
    if (!S_ISDIR(st.st_mode)) return refusal("not_directory", where);
    DIR* dir = ::opendir(where.c_str());
    if (!dir) return refusal("unreadable", where, os_error_text(errno));
    // The descriptor belongs to dir and ends with closedir, so it must not be closed separately.
    // Lookups relative to it stay in the folder that was opened, even if its path is renamed
    // meanwhile.
    const int dfd = ::dirfd(dir);

    std::vector<Entry> entries;
    int read_error = 0;
    for (;;) {
        // readdir leaves errno alone at the end; the calls below may have set it.
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (!d) {
            read_error = errno;
            break;
        }
        std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        Entry e;
        e.name = std::move(name);
        e.hidden = e.name.front() == '.';
        if (e.hidden && !show_hidden) continue;
        struct stat link{};
        e.symlink = ::fstatat(dfd, e.name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
        // A link is shown as what it leads to; a dangling or looping one leads nowhere.
        struct stat target{};
        if (::fstatat(dfd, e.name.c_str(), &target, 0) == 0) {
            e.directory = S_ISDIR(target.st_mode);
            e.file = S_ISREG(target.st_mode);
            if (e.file) e.size = static_cast<std::uint64_t>(target.st_size);
        }
        if (extensions && !e.directory) {
            if (!e.file) continue;
            // Only the part after the last dot counts: "photo.PNG" gives "png", and "a.tar.gz"
            // gives "gz". A sole leading dot, as in ".profile", starts a hidden name and not an
            // extension, so such a file is left out.
            auto dot = e.name.rfind('.');
            if (dot == std::string::npos || dot == 0 || !extensions->contains(lower(e.name.substr(dot + 1)))) continue;
        }
        if (e.directory) e.readable = folder_listable(dfd, e.name);
        if (e.file) e.readable = ::faccessat(dfd, e.name.c_str(), R_OK, AT_EACCESS) == 0;
        entries.push_back(std::move(e));
    }
    ::closedir(dir);
    if (read_error != 0) return refusal("unreadable", where, os_error_text(read_error));
    std::sort(entries.begin(), entries.end(), before);

    nlohmann::ordered_json out;
    out["path"] = where;
    // The parent of "/" is "/" itself, so the root gets null, which lets the page tell that it
    // cannot go further up.
    out["parent"] = *path == path->root_path() ? nlohmann::ordered_json() : nlohmann::ordered_json(path->parent_path().string());
    out["home"] = home;
    // An ordered object keeps its members in a vector, so adding another key to out could move
    // this element and leave the reference dangling. Set new keys before this line.
    auto& list = out["entries"] = nlohmann::ordered_json::array();
    for (const auto& e : entries) {
        nlohmann::ordered_json j;
        j["name"] = e.name;
        j["path"] = (*path / e.name).string();
        j["isDirectory"] = e.directory;
        j["isFile"] = e.file;
        j["isSymlink"] = e.symlink;
        j["isHidden"] = e.hidden;
        j["readable"] = e.readable;
        j["size"] = e.size;
        list.push_back(std::move(j));
    }
    return ipc::Answer::value(out);
}

}  // namespace orvane::shell
