/*
 * Gives the front end file facts, folder listings, ranges of bytes and a way to show a file in the
 * file manager. Metadata and listings are produced directly in the handler, while reading a range
 * and revealing a file check the path first and then run through run_blocking. Most failures are
 * plain texts, but open_file_location also answers with AppError.
 */
#include "interface/system/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "interface/system/file_info.hpp"
#include "interface/system/hooks.hpp"
#include "shared/log.hpp"
#include "shared/os_error.hpp"
#include "shared/records/writer.hpp"

namespace orvane::ipc::system {
namespace {

constexpr std::string_view kLog = "app::interface::system::file_ops";

// Owns one descriptor and closes it on every return; -1 means there is none. It must not be
// copied, or both copies would close the same descriptor.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::expected<std::string, std::string> read_range(const std::string& path, std::uint64_t start,
                                                   std::uint64_t length) {
    Fd f;
    // Non-blocking so that a FIFO never holds the pool; a regular file reads the same.
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (f.fd < 0) return std::unexpected("Erro ao abrir arquivo: " + os_error_text(errno));
    // A start above INT64_MAX would turn negative as off_t, so it is refused before lseek runs.
    // errno is not set in that case, which is why the message uses EINVAL instead.
    if (start > static_cast<std::uint64_t>(INT64_MAX) ||
        ::lseek(f.fd, static_cast<off_t>(start), SEEK_SET) < 0)
        return std::unexpected("Erro ao buscar posição: " +
                               os_error_text(start > static_cast<std::uint64_t>(INT64_MAX) ? EINVAL : errno));
    // A length of 5,000,000 is cut to 2,097,152 bytes, so a caller must go on from the number of
    // bytes it received, not from the number it asked for.
    std::vector<unsigned char> buf(static_cast<std::size_t>(std::min(length, kMaxChunkBytes)));
    ssize_t n = 0;
    if (!buf.empty()) {
        // Only an interrupted read is repeated. A short read is returned as it is, and a start at
        // or past the end of a regular file gives "[]".
        do {
            n = ::read(f.fd, buf.data(), buf.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) return std::unexpected("Erro ao ler chunk: " + os_error_text(errno));
    }
    std::string out;
    // A byte needs at most three digits and a comma, and the brackets two more: for 255 and 0,
    // "[255,0]" takes 7 of the 10 reserved characters.
    out.reserve(static_cast<std::size_t>(n) * 4 + 2);
    out.push_back('[');
    for (ssize_t i = 0; i < n; ++i) {
        if (i) out.push_back(',');
        out += std::to_string(buf[static_cast<std::size_t>(i)]);
    }
    out.push_back(']');
    return out;
}

}  // namespace

Answer read_file_metadata(Request& req) {
    Args args(req);
    std::string path;
    if (!args.read("path", path)) return args.failure();
    auto info = read_file_info(path);
    if (!info) return Answer::failure(info.error());
    return Answer::value(records::to_json_text(*info));
}

Answer list_files_in_folder(Request& req) {
    Args args(req);
    std::string path;
    bool recursive = false;
    if (!args.read("path", path) || !args.read("recursive", recursive)) return args.failure();
    struct stat st {};
    // Links are followed, so a link to a folder is accepted. A missing path and a plain file both
    // get this one text.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Answer::failure("Diretório não encontrado");
    std::vector<records::FileMetadata> files;
    // When the walk fails, the files gathered so far are dropped and only the error is answered.
    if (auto r = collect_folder_files(path, files, recursive); !r) return Answer::failure(r.error());
    return Answer::value(records::to_json_text(files));
}

rt::Task<Answer> read_file_chunk(Request& req) {
    Args args(req);
    std::string path;
    std::uint64_t start = 0, length = 0;
    if (!args.read("path", path) || !args.read("start", start) || !args.read("length", length))
        co_return args.failure();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) co_return Answer::failure("Arquivo não encontrado");
    // A folder can be opened for reading and would fail only at the read, so it is refused here
    // with a clearer text.
    if (S_ISDIR(st.st_mode)) co_return Answer::failure("Caminho não é um arquivo");
    auto bytes = co_await rt::run_blocking([&] { return read_range(path, start, length); });
    if (!bytes) co_return Answer::failure(bytes.error());
    // The bytes are already JSON text, so they go out as a value and not as a quoted string.
    co_return Answer::value(std::move(*bytes));
}

rt::Task<Answer> open_file_location(Request& req) {
    Args args(req);
    std::string path;
    if (!args.read("path", path)) co_return args.failure();
    // A plain text, as the page shows it translated (the command's own failures are AppErrors).
    if (!desktop_opener_available()) co_return Answer::failure(kNoFileManagerText);
    // The path is looked at only after the desktop check, so without a desktop every path gets the
    // same refusal.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        co_return Answer::error(AppError::not_found("Arquivo não encontrado: " + path));
    log::info(kLog, "[Interface] - abrindo localização do arquivo", {{"path", path}});
    auto shown = co_await rt::run_blocking([&] { return reveal_in_file_manager(path); });
    if (!shown) co_return Answer::error(AppError::internal("Erro ao abrir Explorer: " + shown.error()));
    log::info(kLog, "[Interface] - pasta aberta com sucesso");
    co_return Answer::null();
}

}  // namespace orvane::ipc::system
