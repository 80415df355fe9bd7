/*
 * Opens local files so that only regular files get through, and retries failures that may pass.
 * open_file_with_retry() runs the opener on the blocking pool, sorts its error into final or
 * transient, and sleeps on the application clock between tries without holding a thread. The
 * permits that bound open files are separate: the open does not take one, so callers acquire it
 * themselves.
 */
#include "shared/file_handles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "shared/async/clock.hpp"
#include "shared/log.hpp"
#include "shared/os_error.hpp"

namespace orvane {
namespace {

constexpr std::string_view kTarget = "app::shared::file_handles";
constexpr int kMaxAttempts = 3;
constexpr std::array<std::chrono::milliseconds, kMaxAttempts> kWaits{
    std::chrono::milliseconds(500), std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)};

bool is_transient_open_error(int os_error) {
    return os_error == EPERM || os_error == EIO || os_error == EACCES || os_error == ENFILE || os_error == EMFILE;
}

}  // namespace

void File::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Marks the object empty, so a later close() or the destructor cannot close a number the
        // system has since given to another file.
        fd_ = -1;
    }
}

std::expected<File, int> open_read_only(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int e = errno;
        // ELOOP: the last component is a symbolic link; ENXIO: a socket or a device without driver.
        if (e == ELOOP || e == ENXIO) return std::unexpected(kNotRegularFile);
        return std::unexpected(e);
    }
    // Owns the descriptor from here on, so each early return below closes it. The errno in those
    // returns is read before that close can change it.
    File file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    // Tests the descriptor already open rather than the path, so replacing the path afterwards
    // cannot change what was checked.
    if (!S_ISREG(st.st_mode)) return std::unexpected(kNotRegularFile);
    const int flags = ::fcntl(fd, F_GETFL);
    // F_SETFL replaces the status flags as a set, so the current ones are read first and only
    // O_NONBLOCK is cleared.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno);
    return file;
}

std::string not_regular_file_text(const std::filesystem::path& path) {
    return fmt::format("{} não é um arquivo regular", path.string());
}

rt::Task<std::expected<File, std::string>> open_file_with_retry(std::filesystem::path path, std::string context,
                                                                 FileOpener opener) {
    std::string last_error;
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        // Capturing by reference holds because both parameters live in this coroutine's frame,
        // which stays suspended until the opener has returned.
        auto opened = co_await rt::run_blocking([&opener, &path] { return opener(path); });
        if (opened) {
            if (attempt > 1)
                log::info(kTarget, "[IO] arquivo abriu depois de nova tentativa de acesso local",
                          {{"file_path", path.string()}, {"context", context}, {"attempt", attempt}});
            co_return std::move(*opened);
        }
        const int os_error = opened.error();
        // This value is -1, not an errno, so it must be handled before os_error_text() and the
        // transient test.
        if (os_error == kNotRegularFile)
            co_return std::unexpected(
                fmt::format("Erro ao abrir arquivo para {}: {}", context, not_regular_file_text(path)));
        last_error = fmt::format("Erro ao abrir arquivo para {}: {}", context, os_error_text(os_error));
        if (!is_transient_open_error(os_error)) co_return std::unexpected(last_error);
        // Attempts count from 1 and the table from 0: attempt 2 takes entry 1, 2000 ms.
        const auto wait = kWaits[static_cast<size_t>(attempt - 1)];
        log::warn(kTarget, "[IO] acesso local ao arquivo falhou, vai esperar e tentar de novo",
                  {{"file_path", path.string()},
                   {"context", context},
                   {"attempt", attempt},
                   {"max_attempts", kMaxAttempts},
                   {"delay_ms", static_cast<std::int64_t>(wait.count())},
                   {"os_error", os_error},
                   {"error", last_error}});
        co_await rt::app_clock().sleep_for(wait);
    }
    co_return std::unexpected(fmt::format("Failed after {} retries ({}): {}", kMaxAttempts, context, last_error));
}

rt::AsyncSemaphore& fd_semaphore() {
    // Created once on first use (thread-safe static) and never closed.
    static rt::AsyncSemaphore semaphore(kFdPermits);
    return semaphore;
}

// The slot is held as long as the returned Permit lives, so keep it until the file is closed.
rt::Task<rt::AsyncSemaphore::Permit> acquire_fd_permit() { co_return co_await fd_semaphore().acquire(); }

}  // namespace orvane
