/*
 * Replaces a small file by writing a complete temporary sibling, syncing it and renaming it over
 * the target. The order matters: the data must be on disk before the new name points at it, and
 * every reported failure after the temporary file is created removes it again.
 */
#include "shared/private_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>

#include "shared/os_error.hpp"

namespace orvane {

std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view content) {
    static std::atomic<unsigned> sequence{0};
    std::filesystem::path temp = path;
    // Process id and counter keep concurrent writers, in this process or another, from sharing a
    // temporary name.
    temp += fmt::format(".tmp-{}-{}", ::getpid(), sequence.fetch_add(1));
    // O_EXCL makes the open fail rather than reuse an existing file or link of that name.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::unexpected(
            fmt::format("não foi possível criar {}: {}", temp.string(), os_error_text(errno)));
    auto fail = [&](std::string_view step) -> std::expected<void, std::string> {
        // Saved first, because close() and unlink() may overwrite errno before the text is built.
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(
            fmt::format("não foi possível {} {}: {}", step, temp.string(), os_error_text(err)));
    };
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("escrever");
        // write() may accept only part of the data, so the next round continues after the bytes
        // already taken.
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("sincronizar");
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(
            fmt::format("não foi possível substituir {}: {}", path.string(), os_error_text(err)));
    }
    // The rename itself survives a crash once the folder is synced.
    if (const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace orvane
