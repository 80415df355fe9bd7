#include "shell/kept_port.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>

#include "shared/os_error.hpp"
#include "shared/paths.hpp"
#include "shared/private_file.hpp"

namespace orvane::shell {

std::expected<std::optional<std::uint16_t>, std::string> read_kept_port(
    const std::filesystem::path& file) {
    auto unreadable = [&](int err) {
        return std::unexpected(
            fmt::format("não foi possível ler {}: {}", file.string(), os_error_text(err)));
    };
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::uint16_t>{};
        return unreadable(errno);
    }
    // A port is five digits and a line end; a longer file is not ours, and its start says enough.
    std::string text(64, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return unreadable(err);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    std::string_view digits = text;
    if (digits.ends_with('\n')) digits.remove_suffix(1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value == 0 ||
        value > 65535)
        return std::unexpected(fmt::format("{} não contém uma porta (1 a 65535): \"{}\"",
                                           file.string(), text.substr(0, 32)));
    return static_cast<std::uint16_t>(value);
}

std::expected<void, std::string> keep_port(const std::filesystem::path& file, std::uint16_t port) {
    if (auto made = create_private_dirs(file.parent_path()); !made)
        return std::unexpected(fmt::format("não foi possível criar {}: {}",
                                           file.parent_path().string(), made.error()));
    return write_private_file(file, fmt::format("{}\n", port));
}

}  // namespace orvane::shell
