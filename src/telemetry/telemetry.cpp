/*
 * Sets up the process-wide event pipeline, passes events through its layers and waits for its
 * queues to empty. init_telemetry builds the configuration from the environment, constructs the
 * pipeline, which starts the database writer thread, and then installs it as the log subscriber.
 * From then on, on_event runs the layers in turn on the calling thread.
 */
#include "telemetry/telemetry.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include <unistd.h>

#include "telemetry/error_report_layer.hpp"
#include "telemetry/line_format.hpp"

namespace orvane::telemetry {

PipelineConfig config_from_env(std::FILE* err) {
    PipelineConfig c;
    c.filter = LevelFilter::from_env();
    const char* no_color = std::getenv("NO_COLOR");
    // NO_COLOR set to an empty value counts as unset.
    c.colour = !(no_color && *no_color);
    const auto dir = log_dir_path();
    if (auto made = create_log_dir(dir); made) {
        c.log_dir = dir;
    } else if (err) {
        fmt::print(err, "[Telemetry] - não foi possível criar diretório de logs {}: {}\n",
                   dir.string(), made.error());
        std::fflush(err);
    }
    c.store = default_system_log_store();
    return c;
}

Pipeline::Pipeline(PipelineConfig config)
    : config_(std::move(config)),
      channel_(std::make_shared<SystemLogChannel>(config_.channel_capacity)),
      db_layer_(channel_) {
    if (config_.colour) config_.colour = config_.console && ::isatty(::fileno(config_.console)) == 1;
    // The thread holds its own copies of the channel and the store, so it does not depend on this
    // object's address or members.
    db_writer_ = std::thread(
        [channel = channel_, store = config_.store] { run_db_log_writer(*channel, store); });
    if (config_.log_dir) {
        try {
            file_writer_ =
                std::make_shared<DailyFileWriter>(*config_.log_dir, config_.file_queue_lines);
        } catch (...) {
            // A constructor that throws gets no destructor call, and destroying a joinable
            // std::thread ends the process. The channel is closed first because the writer loop
            // ends only then.
            channel_->close();
            db_writer_.join();
            throw;
        }
        file_logger_.emplace(file_writer_);
    }
}

Pipeline::~Pipeline() {
    channel_->close();
    if (db_writer_.joinable()) db_writer_.join();
}

void Pipeline::on_event(const log::Event& event) {
    if (config_.console) {
        const std::string line = format_line(event, config_.colour);
        std::fwrite(line.data(), 1, line.size(), config_.console);
        std::fflush(config_.console);
    }
    error_report_layer(event);
    db_layer_.on_event(event);
    if (file_logger_) file_logger_->on_event(event);
}

void Pipeline::install(const std::shared_ptr<Pipeline>& pipeline) {
    log::set_subscriber(pipeline);
    if (pipeline) {
        const auto floor = pipeline->config_.filter.floor();
        // Caps the floor at 4, so a filter floor of 5 is passed on as 4.
        log::set_level_floor(static_cast<log::Level>(std::min<std::uint8_t>(floor, 4)));
    }
}

void emit_library_record(log::Level level, std::string_view target, std::string text) {
    log::emit(level, target, std::move(text), {}, std::source_location());
}

namespace {
// Lives until the process ends: its threads are never stopped.
std::shared_ptr<Pipeline> g_pipeline;
}  // namespace

// Both waits share one deadline: with a bound of 500 ms, a channel that drains in 300 leaves about
// 200 for the file. If the channel uses up the time, the file is still asked, with a wait of zero.
bool Pipeline::flush_for(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const bool channel_done = channel_->wait_drained(bound);
    bool file_done = true;
    if (file_writer_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        file_done = file_writer_->flush_for(std::max(left, std::chrono::milliseconds(0)));
    }
    return channel_done && file_done;
}

bool flush_telemetry(std::chrono::milliseconds bound) { return g_pipeline && g_pipeline->flush_for(bound); }

void init_telemetry() {
    auto& pipeline = g_pipeline;
    if (pipeline) return;
    try {
        pipeline = std::make_shared<Pipeline>(config_from_env());
    } catch (const std::system_error& e) {
        fmt::print(stderr, "[Telemetry] - não foi possível iniciar as threads de log: {}\n",
                   e.what());
        std::exit(1);
    }
    // Installed before the start-up event is logged, so that this event goes through the pipeline
    // too.
    Pipeline::install(pipeline);
    log::info("app::telemetry",
              "[Telemetry] - inicializado com DbLogLayer, FileLogger e Sentry filtrado");
}

}  // namespace orvane::telemetry
