// The event pipeline's costs on the emitting thread and the file writer's throughput, each
// beside a reference measured in the same run:
//   filtered-out DEBUG event      vs  an empty loop (the floor)
//   WARN event (file + db layer)  vs  fprintf of the same line to the same file
//   file writer lines/s           vs  fprintf lines/s to the same kind of file
//   sentry_before_send on 1 KB    vs  one PCRE2 match of a single rule on the same text
#define PCRE2_CODE_UNIT_WIDTH 8
#include <benchmark/benchmark.h>
#include <pcre2.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "telemetry/before_send.hpp"
#include "telemetry/line_format.hpp"
#include "telemetry/telemetry.hpp"

namespace {
namespace fs = std::filesystem;
using namespace orvane;

// The process id keeps parallel runs apart. An existing directory is accepted, which matters
// because the library may call a benchmark function several times.
fs::path bench_dir(const char* name) {
    fs::path dir =
        fs::temp_directory_path() / ("orvane-bench-telemetry-" + std::to_string(::getpid())) / name;
    fs::create_directories(dir);
    return dir;
}

// Formatted once and reused, so formatting is not part of the fprintf or file writer loops. Its
// target, message and fields match those in BM_WarnEventOnEmittingThread and must change together
// with them.
const std::string& sample_line() {
    static const std::string line = [] {
        log::Event ev{log::Level::Warn,
                      "app::actors::upload::worker_actor",
                      "[Worker] falha transitória ao enviar",
                      {{"file_name", "IMG_0001.jpg"}, {"worker_id", 3u}, {"retries", 2u}},
                      std::source_location::current(),
                      std::chrono::system_clock::now()};
        return telemetry::format_line(ev, false);
    }();
    return line;
}

void BM_ReferenceEmptyLoop(benchmark::State& state) {
    int x = 0;
    for (auto _ : state) benchmark::DoNotOptimize(++x);
}

// The debug event lies below the pipeline's "info" filter, so the loop times only its rejection.
void BM_FilteredOutDebugEvent(benchmark::State& state) {
    telemetry::PipelineConfig config;
    config.console = nullptr;
    auto pipeline = std::make_shared<telemetry::Pipeline>(std::move(config));  // filter "info"
    telemetry::Pipeline::install(pipeline);
    for (auto _ : state) log::debug("app::bench", "[Bench] nunca passa", {});
    // Removes the pipeline from the global logger, so the next benchmark does not log through it.
    log::set_subscriber(nullptr);
}

void BM_ReferenceFprintfLine(benchmark::State& state) {
    const fs::path file = bench_dir("fprintf") / "app.log.ref";
    std::FILE* f = std::fopen(file.c_str(), "a");
    // The "%s" matters: a percent sign in the line itself would otherwise be read as a format.
    for (auto _ : state) std::fprintf(f, "%s", sample_line().c_str());
    std::fclose(f);
    state.SetItemsProcessed(state.iterations());
}

void BM_WarnEventOnEmittingThread(benchmark::State& state) {
    telemetry::PipelineConfig config;
    config.console = nullptr;
    config.log_dir = bench_dir("warn");
    // Discards each entry, so the emitting side is timed without a real database behind it.
    config.store = [](telemetry::LogEntry) {};  // the writer keeps up
    auto pipeline = std::make_shared<telemetry::Pipeline>(std::move(config));
    telemetry::Pipeline::install(pipeline);
    for (auto _ : state)
        log::warn("app::actors::upload::worker_actor", "[Worker] falha transitória ao enviar",
                  {{"file_name", "IMG_0001.jpg"}, {"worker_id", 3u}, {"retries", 2u}});
    log::set_subscriber(nullptr);
    // Outside the timed loop, so waiting for the file does not count against the emitting thread.
    // The subscriber is already gone, so no new event arrives through it.
    pipeline->file_writer()->flush();
    state.SetItemsProcessed(state.iterations());
}

void BM_FileWriterLines(benchmark::State& state) {
    telemetry::DailyFileWriter writer(bench_dir("writer"));
    const std::string& line = sample_line();
    for (auto _ : state) {
        for (int i = 0; i < 10'000; ++i) writer.try_write(line);
        // Inside the timed loop, so a turn covers writing the 10,000 lines and not just queuing
        // them.
        writer.flush();
    }
    state.SetItemsProcessed(state.iterations() * 10'000);
    // try_write may drop a line, while the item count includes every line offered. The rate can be
    // taken as lines written only when this is 0.
    state.counters["dropped"] = static_cast<double>(writer.dropped());
}

std::string report_text() {
    std::string s = "[Worker] Upload falhou: file_name=IMG 0001.jpg target_id=abc-123 upload_id=";
    s += "123e4567-e89b-12d3-a456-426614174000 "
         "url=https://bucket.example.com/a/b.jpg?X-Amz-Signature=abc ";
    while (s.size() < 1024)
        s += "erro de rede após 30s ao enviar parte 3 de 12 (15.5 MB) código 1234567890 ";
    // The opening takes 171 bytes, eleven whole fillers 836 and the twelfth 17, which ends just
    // after the "ó" of "após". Other wording could cut a two-byte character in half, and PCRE2_UTF
    // rejects such text.
    s.resize(1024);
    return s;
}

// Compiling, JIT and the match data stay outside the loop. The first hit is the twelve-digit end
// of upload_id, so the search stops there and does not scan the rest.
void BM_ReferenceOnePcre2Match(benchmark::State& state) {
    const std::string text = report_text();
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(R"(\b\d{10,}\b)"), PCRE2_ZERO_TERMINATED,
                      PCRE2_UTF | PCRE2_UCP, &err, &off, nullptr);
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
    for (auto _ : state)
        benchmark::DoNotOptimize(pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()),
                                             text.size(), 0, 0, md, nullptr));
    pcre2_match_data_free(md);
    pcre2_code_free(code);
}

void BM_SentryBeforeSend1KB(benchmark::State& state) {
    const std::string text = report_text();
    // Each turn passes a new event to the call, so the time includes copying the text into it.
    auto make = [&] {
        telemetry::sentry::Event e;
        e.message = text;
        e.logger = "app::actors::upload::worker_actor";
        return e;
    };
    benchmark::DoNotOptimize(telemetry::sentry_before_send(make()));  // warm-up: rules compiled
    for (auto _ : state) benchmark::DoNotOptimize(telemetry::sentry_before_send(make()));
}

BENCHMARK(BM_ReferenceEmptyLoop);
BENCHMARK(BM_FilteredOutDebugEvent);
BENCHMARK(BM_ReferenceFprintfLine);
BENCHMARK(BM_WarnEventOnEmittingThread);
// One iteration is 10,000 lines, hence milliseconds here.
BENCHMARK(BM_FileWriterLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceOnePcre2Match)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SentryBeforeSend1KB)->Unit(benchmark::kMicrosecond);

}  // namespace
