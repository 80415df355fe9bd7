// The daily log file: "app.log.YYYY-MM-DD" (UTC) in the log folder, WARN and ERROR only,
// appended by one worker thread from a bounded queue that drops new lines when full, so an
// emitting thread never waits for the disk.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shared/log.hpp"

namespace orvane::telemetry {

inline constexpr std::size_t kFileQueueLines = 128'000;
inline constexpr std::string_view kLogFilePrefix = "app.log";

// The log folder: "logs" in the data directory; when that is unknown, a private fallback
// ($XDG_RUNTIME_DIR/orvane-uploader-logs, else <temp>/orvane-uploader-logs-<uid>). Not created.
std::filesystem::path log_dir_path();

// Creates the folder (0700). The fallback folders are refused when they are a symlink, not a
// directory or not owned by this user. The failure is the operating system's text.
[[nodiscard]] std::expected<void, std::string> create_log_dir(const std::filesystem::path& dir);

class DailyFileWriter {
  public:
    DailyFileWriter(std::filesystem::path dir, std::size_t capacity = kFileQueueLines);
    ~DailyFileWriter();  // the program never ends it; tests and benchmarks do
    DailyFileWriter(const DailyFileWriter&) = delete;
    DailyFileWriter& operator=(const DailyFileWriter&) = delete;

    // Never waits; false when the queue is full and the line was dropped.
    bool try_write(std::string line);
    // Waits until every line queued so far is written.
    void flush();
    // The same within `bound`; false when time ran out.
    bool flush_for(std::chrono::milliseconds bound);

    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    const std::filesystem::path& dir() const { return dir_; }

  private:
    void run();
    void write_batch(std::deque<std::string>& batch);

    std::filesystem::path dir_;
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::string> queue_;
    std::uint64_t queued_total_ = 0;   // guarded by mutex_
    std::uint64_t written_total_ = 0;  // guarded by mutex_
    bool stop_ = false;
    bool worker_waiting_ = false;
    std::atomic<std::uint64_t> dropped_{0};
    int fd_ = -1;
    std::string fd_date_;
    std::thread thread_;
};

// The file layer: its own gate (WARN and ERROR), no colour, the console's line content.
class FileLogger {
  public:
    explicit FileLogger(std::shared_ptr<DailyFileWriter> writer) : writer_(std::move(writer)) {}
    void on_event(const log::Event& event);
    DailyFileWriter& writer() { return *writer_; }

  private:
    std::shared_ptr<DailyFileWriter> writer_;
};

}  // namespace orvane::telemetry
