// Local files opened for upload: a retrying open for brief refusals by the system, and the
// program-wide bound (128) on files open for upload or checksum reading at once.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "shared/async/runtime.hpp"
#include "shared/async/semaphore.hpp"

namespace orvane {

// An owned read-only file descriptor.
class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    File& operator=(File&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~File() { close(); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void close();

private:
    int fd_ = -1;
};

// The blocking open: a file, or the errno of the failure.
using FileOpener = std::function<std::expected<File, int>(const std::filesystem::path&)>;

// The failure of open_read_only for anything but a regular file (FIFO, device, socket, a final
// symbolic link, a directory).
inline constexpr int kNotRegularFile = -1;

// Every reader of user files opens through this: non-blocking and without following a final
// symbolic link, so a file swapped for a FIFO or a link after a scan can neither hang a worker
// nor lead outside the watched folder; only a regular file is kept (then in blocking mode).
std::expected<File, int> open_read_only(const std::filesystem::path& path);

// "{path} não é um arquivo regular": never retried.
std::string not_regular_file_text(const std::filesystem::path& path);

// Up to three attempts (waits 500 ms, 2 s, 5 s) while the failure is EPERM, EIO, EACCES,
// ENFILE or EMFILE. `context` names the purpose in the failure texts.
rt::Task<std::expected<File, std::string>> open_file_with_retry(std::filesystem::path path, std::string context,
                                                                 FileOpener opener = open_read_only);

inline constexpr std::size_t kFdPermits = 128;

// One permit of the process-wide open-file semaphore; waits while all 128 are held.
rt::Task<rt::AsyncSemaphore::Permit> acquire_fd_permit();
rt::AsyncSemaphore& fd_semaphore();

}  // namespace orvane
