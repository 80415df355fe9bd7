// The process-wide event pipeline: the level filter, then the console layer, the error-report
// layer, DbLogLayer (through the system-log channel and its writer thread) and the daily file.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "shared/log.hpp"
#include "telemetry/file_logger.hpp"
#include "telemetry/level_filter.hpp"
#include "telemetry/system_log.hpp"
#include "telemetry/system_log_store.hpp"

namespace orvane::telemetry {

struct PipelineConfig {
    LevelFilter filter;
    std::FILE* console = stdout;  // nullptr: no console layer
    // Colour escapes wanted (NO_COLOR unset); they are written only when the console is a
    // terminal: a pipe or a file (`make run` keeps the console in a log file) gets plain text.
    bool colour = true;
    std::optional<std::filesystem::path> log_dir;  // nullopt: no FileLogger
    SystemLogStore store;                          // what the writer does with each entry
    std::size_t channel_capacity = kSystemLogChannelCapacity;
    std::size_t file_queue_lines = kFileQueueLines;
};

// From the environment (ORVANE_LOG, NO_COLOR), the log folder rule (created here; on failure
// one line on `err` and no FileLogger) and the database store.
PipelineConfig config_from_env(std::FILE* err = stderr);

class Pipeline final : public log::Subscriber {
  public:
    explicit Pipeline(PipelineConfig config);
    ~Pipeline() override;  // closes the channel and joins the writer (the program never does)

    bool enabled(log::Level level, std::string_view target) const override {
        return config_.filter.enabled(level, target);
    }
    void on_event(const log::Event& event) override;

    // Makes it the process-wide subscriber, with emit()'s level floor set from the filter.
    static void install(const std::shared_ptr<Pipeline>& pipeline);

    SystemLogChannel& channel() { return *channel_; }
    bool flush_for(std::chrono::milliseconds bound);
    DailyFileWriter* file_writer() { return file_writer_.get(); }

  private:
    PipelineConfig config_;
    std::shared_ptr<SystemLogChannel> channel_;
    DbLogLayer db_layer_;
    std::shared_ptr<DailyFileWriter> file_writer_;
    std::optional<FileLogger> file_logger_;
    std::thread db_writer_;
};

// A record from a library's own logging (SQLite's log, libcurl's debug output) as an event of
// the pipeline, with the library's target and no message of its own beyond `text`. On the
// database log writer thread it never reaches the system-log channel.
void emit_library_record(log::Level level, std::string_view target, std::string text);

// Builds the pipeline from the environment, installs it for the rest of the process and emits
// the start-up INFO event. Call once, after the error-report client is bound.
void init_telemetry();

// Waits, at most `bound` in all, until the daily file and the database log queue have taken
// every event emitted so far. False when time ran out (or nothing was installed).
bool flush_telemetry(std::chrono::milliseconds bound);

}  // namespace orvane::telemetry
