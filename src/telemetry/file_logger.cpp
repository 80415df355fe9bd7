/*
 * Moves log lines from the emitting threads to a dated file through a queue and one worker thread.
 * on_event formats a line and try_write queues it under the mutex; the worker swaps the whole
 * queue out and writes it with the mutex released. Two running totals, lines queued and lines
 * handled, let the flush calls wait for what was queued before them. Only the worker touches the
 * file descriptor until the destructor has joined it.
 */
#include "telemetry/file_logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "shared/async/clock.hpp"
#include "shared/os_error.hpp"
#include "shared/paths.hpp"
#include "shared/utc_time.hpp"
#include "telemetry/line_format.hpp"

namespace orvane::telemetry {
namespace fs = std::filesystem;

namespace {

// The prefix matches both fallback names, with or without the user id at the end. A path ending in
// plain "logs" takes the ordinary route in create_log_dir.
bool is_fallback(const fs::path& dir) {
    return dir.filename().string().starts_with("orvane-uploader-logs");
}

// A folder in a place other users can write to: create it ourselves, then check that what is
// there is a real directory of ours, never following a symlink planted in its place.
std::expected<void, std::string> create_private_fallback(const fs::path& dir) {
    // An existing entry is no failure yet: the checks below decide whether it can be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(os_error_text(errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return std::unexpected(os_error_text(EACCES));
    // A folder left with wider rights is narrowed: 0755 & 077 gives 055, so it is set to 0700.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected(os_error_text(errno));
    return {};
}

// write() may take only part of the data, so the pointer and size advance by what was accepted
// until nothing is left. An interrupted call is repeated; another error gives up the rest.
void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nothing to tell: this thread never logs about itself
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

fs::path log_dir_path() {
    if (auto data = get_app_data_dir()) return *data / "logs";
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime && *runtime && fs::path(runtime).is_absolute())
        return fs::path(runtime) / "orvane-uploader-logs";
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return tmp / ("orvane-uploader-logs-" + std::to_string(::geteuid()));
}

std::expected<void, std::string> create_log_dir(const fs::path& dir) {
    if (is_fallback(dir)) return create_private_fallback(dir);
    return create_private_dirs(dir);
}

// thread_ is the last member declared, so the mutex, queue and flags that run() uses exist before
// the thread starts.
DailyFileWriter::DailyFileWriter(fs::path dir, std::size_t capacity)
    : dir_(std::move(dir)), capacity_(capacity), thread_([this] { run(); }) {}

DailyFileWriter::~DailyFileWriter() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    // The worker writes what is still queued before it ends, so the descriptor may be closed only
    // after the join.
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

bool DailyFileWriter::try_write(std::string line) {
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= capacity_) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        queue_.push_back(std::move(line));
        ++queued_total_;
        // The flag is read under the mutex, so no wake-up is lost: a busy worker tests the queue
        // again before it sleeps. This spares a notification for lines that arrive during a write.
        if (!worker_waiting_) return true;  // the worker takes it with the batch in hand
    }
    wake_.notify_one();
    return true;
}

void DailyFileWriter::flush() {
    std::unique_lock lock(mutex_);
    // The target is fixed on entry, so lines queued later do not prolong the wait. With 10 queued
    // and 7 written, it waits for three more.
    const std::uint64_t target = queued_total_;
    idle_.wait(lock, [&] { return written_total_ >= target || stop_; });
}

bool DailyFileWriter::flush_for(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_total_;
    return idle_.wait_for(lock, bound, [&] { return written_total_ >= target || stop_; });
}

void DailyFileWriter::run() {
    std::deque<std::string> batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        worker_waiting_ = true;
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        worker_waiting_ = false;
        if (queue_.empty() && stop_) break;
        // The swap takes all waiting lines at once and leaves an empty queue, so emitters are held
        // up for the swap and not for the disk.
        batch.swap(queue_);
        lock.unlock();
        const auto n = batch.size();
        write_batch(batch);
        batch.clear();
        lock.lock();
        // Lines count as handled even if the file could not be opened; otherwise flush() would
        // wait for them without end.
        written_total_ += n;
        idle_.notify_all();
    }
}

void DailyFileWriter::write_batch(std::deque<std::string>& batch) {
    const std::string date = format_utc_date(rt::app_clock().system_now());
    // The date is that of writing, so a line queued just before midnight UTC can land in the next
    // day's file.
    if (fd_ < 0 || date != fd_date_) {
        if (fd_ >= 0) ::close(fd_);
        const fs::path file = dir_ / (std::string(kLogFilePrefix) + "." + date);
        fd_ = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        fd_date_ = date;
    }
    if (fd_ < 0) return;  // lines are lost, as when the queue is full; retried on the next batch
    std::string buffer;
    for (auto& line : batch) {
        // Lines are gathered into writes of about 64 KiB. With 65,000 bytes in the buffer, a line
        // of 600 would pass 65,536, so the buffer goes out first; a longer single line is still
        // written whole.
        if (buffer.size() + line.size() > (1 << 16)) {
            write_all(fd_, buffer.data(), buffer.size());
            buffer.clear();
        }
        buffer += line;
    }
    write_all(fd_, buffer.data(), buffer.size());
}

void FileLogger::on_event(const log::Event& event) {
    if (event.level < log::Level::Warn) return;
    writer_->try_write(format_line(event, false));
}

}  // namespace orvane::telemetry
