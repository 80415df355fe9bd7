/*
 * Stores a port number and a launch secret as one-line text files and reads them back strictly.
 * Both readers go through one bounded read with three outcomes: a missing file gives an empty
 * optional, a system failure gives an error text, and content goes on to be checked. Both writers
 * share a helper that makes the folder before it writes. The writers add a line end and the
 * readers strip it, so the two sides must change together.
 */
#include "shell/kept_port.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "shared/os_error.hpp"
#include "shared/paths.hpp"
#include "shared/private_file.hpp"

namespace orvane::shell {
namespace {

// `st` comes from the same open descriptor as `text`, so owner and mode describe the very file
// whose bytes were read, even if the path is replaced meanwhile.
struct SmallFile {
    std::string text;
    struct stat st {};
};

// The first 128 bytes of `file` (what is kept is shorter: a longer file is not ours, and its start
// says enough); nullopt when there is no such file.
std::expected<std::optional<SmallFile>, std::string> read_small_file(const std::filesystem::path& file) {
    auto unreadable = [&](int err) {
        return std::unexpected(fmt::format("não foi possível ler {}: {}", file.string(), os_error_text(err)));
    };
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file counts as nothing kept; a permission failure, for one, stays an
        // error.
        if (errno == ENOENT) return std::optional<SmallFile>{};
        return unreadable(errno);
    }
    SmallFile out;
    if (::fstat(fd, &out.st) != 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return unreadable(err);
    }
    out.text.assign(128, '\0');
    std::size_t got = 0;
    // One read may return fewer bytes than asked, or be interrupted by a signal, so it repeats
    // until 128 bytes or the end of the file.
    while (got < out.text.size()) {
        const ssize_t n = ::read(fd, out.text.data() + got, out.text.size() - got);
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
    // Cuts the zero padding, which would otherwise count as content after the digits.
    out.text.resize(got);
    return std::optional<SmallFile>(std::move(out));
}

std::expected<void, std::string> keep_text(const std::filesystem::path& file, std::string_view text) {
    if (auto made = create_private_dirs(file.parent_path()); !made)
        return std::unexpected(
            fmt::format("não foi possível criar {}: {}", file.parent_path().string(), made.error()));
    return write_private_file(file, text);
}

constexpr std::size_t kSecretDigits = 64;

}  // namespace

std::expected<std::optional<std::uint16_t>, std::string> read_kept_port(
    const std::filesystem::path& file) {
    auto read = read_small_file(file);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::optional<std::uint16_t>{};
    const std::string& text = (*read)->text;
    std::string_view digits = text;
    // One line end only: "8080\n" passes, while "8080\n\n" leaves a character that the `end` check
    // refuses.
    if (digits.ends_with('\n')) digits.remove_suffix(1);
    unsigned value = 0;
    // Parsed into a wider type than the port's, so 70000 is refused by the range check instead of
    // wrapping to 4464.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value == 0 ||
        value > 65535)
        return std::unexpected(fmt::format("{} não contém uma porta (1 a 65535): \"{}\"",
                                           file.string(), text.substr(0, 32)));
    return static_cast<std::uint16_t>(value);
}

std::expected<void, std::string> keep_port(const std::filesystem::path& file, std::uint16_t port) {
    return keep_text(file, fmt::format("{}\n", port));
}

std::string make_launch_secret() {
    unsigned char bytes[kSecretDigits / 2];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(kSecretDigits);
    for (auto b : bytes) {
        // High half first: the byte 0xa7 becomes "a7".
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::expected<std::optional<std::string>, std::string> read_kept_secret(
    const std::filesystem::path& file) {
    auto read = read_small_file(file);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::optional<std::string>{};
    const auto& [text, st] = **read;
    // Whoever may read it may call every command of the program: only its owner, and only us.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::unexpected(fmt::format("{} não é um arquivo privado do usuário (modo {:o})",
                                           file.string(), st.st_mode & 07777));
    std::string_view secret = text;
    if (secret.ends_with('\n')) secret.remove_suffix(1);
    // True for an empty text as well; the length check below is what refuses an empty file.
    const bool hex = std::all_of(secret.begin(), secret.end(),
                                 [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    // The file's text is not quoted: it may be a secret with one digit too many.
    if (secret.size() != kSecretDigits || !hex)
        return std::unexpected(
            fmt::format("{} não contém uma chave de acesso ({} dígitos hexadecimais)", file.string(), kSecretDigits));
    return std::optional<std::string>(std::string(secret));
}

std::expected<void, std::string> keep_secret(const std::filesystem::path& file, std::string_view secret) {
    return keep_text(file, fmt::format("{}\n", secret));
}

}  // namespace orvane::shell
