// Reading and writing a 10,000-item queue list from text with the strict reader, beside a plain
// nlohmann parse + dump of the same text. Prints MB/s for each and the ratio; the goal is a ratio
// of at most 1.5.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/records/queue_item.hpp"
#include "shared/records/reader.hpp"
#include "shared/records/writer.hpp"

namespace {

using orvane::records::QueueItem;

// The text is built on the first call and shared from then on, so the strict and plain sides read
// identical bytes. Callers fetch it before their timed loop, which keeps the building out of the
// results.
const std::string& queue_text() {
    static const std::string text = [] {
        std::vector<QueueItem> items(10000);
        for (std::size_t i = 0; i < items.size(); ++i) {
            QueueItem& q = items[i];
            // Starting at 100000000000 keeps the last group at twelve digits for each item.
            q.id = "0b7c3a52-1f4e-4c1a-9d2b-" + std::to_string(100000000000 + i);
            q.target_id = "album-" + std::to_string(i % 17);
            q.target_name = "Formatura Turma " + std::to_string(i % 17);
            q.target_type = i % 3 ? "album" : "evento";
            // The conditions leave some fields unset in some items, so the reader and writer meet
            // many mixes. Item 35 gets a file_id (odd), a subfolder (35 % 4 = 3), a checksum and
            // an error (divisible by 5 and 7), but no monitoring_id (35 % 9 = 8).
            if (i % 2) q.file_id = static_cast<std::int64_t>(i);
            q.folder_id = 9000 + static_cast<std::int64_t>(i % 40);
            // The accented letter puts non-ASCII text into each item.
            q.folder_name = "Cerimônia";
            if (i % 4) q.subfolder = "dia 1/manhã";
            q.file_name = "IMG_" + std::to_string(i) + ".JPG";
            q.file_path = "/home/fotos/eventos/2026/IMG_" + std::to_string(i) + ".JPG";
            q.file_size = 3'000'000 + static_cast<std::int64_t>(i) * 37;
            q.file_mime = "image/jpeg";
            q.file_extension = "jpg";
            q.media_type = "photo";
            if (i % 5 == 0) q.checksum = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
            q.status = "pending";
            q.progress = static_cast<std::int64_t>(i % 101);
            q.retries = static_cast<std::int64_t>(i % 3);
            if (i % 7 == 0) q.error = "error sending request: Couldn't connect to server";
            q.discovered_at = "2026-01-02 03:04:05";
            if (i % 9 == 0) q.monitoring_id = 3;
        }
        return orvane::records::to_json_text(items);
    }();
    return text;
}

// Reads into typed items and writes them back. A read error aborts, since timing a failed read
// would mean nothing. The returned size depends on the full output, which gives the caller a value
// to keep alive.
std::size_t strict_round_trip(const std::string& text) {
    auto items = orvane::records::read_text<std::vector<QueueItem>>(text);
    if (!items) std::abort();
    return orvane::records::to_json_text(*items).size();
}

// Builds a generic JSON tree with no knowledge of QueueItem, then writes it compactly. Invalid
// text would throw.
std::size_t plain_round_trip(const std::string& text) {
    return nlohmann::json::parse(text).dump().size();
}

void BM_StrictReadWrite(benchmark::State& state) {
    const std::string& text = queue_text();
    for (auto _ : state) benchmark::DoNotOptimize(strict_round_trip(text));
    // Counts the input once per iteration, although the text is both read and written, so the rate
    // is in input bytes. The reference counts the same way, which keeps the two comparable.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictReadWrite)->Unit(benchmark::kMillisecond);

void BM_ReferenceNlohmannParseDump(benchmark::State& state) {
    const std::string& text = queue_text();
    for (auto _ : state) benchmark::DoNotOptimize(plain_round_trip(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReferenceNlohmannParseDump)->Unit(benchmark::kMillisecond);

void BM_StrictReadOnly(benchmark::State& state) {
    const std::string& text = queue_text();
    // The items are destroyed at the end of each pass, so freeing them is part of the measured
    // time, as it is for the JSON tree in the reference.
    for (auto _ : state) {
        auto items = orvane::records::read_text<std::vector<QueueItem>>(text);
        benchmark::DoNotOptimize(items);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictReadOnly)->Unit(benchmark::kMillisecond);

void BM_ReferenceNlohmannParseOnly(benchmark::State& state) {
    const std::string& text = queue_text();
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReferenceNlohmannParseOnly)->Unit(benchmark::kMillisecond);

// Returns the fastest round in seconds, the one least disturbed by other load. The start value of
// 1e9 only has to exceed any real round, and it is what comes back if rounds is zero.
template <class F>
double best_seconds(F&& f, int rounds) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(f());
        std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        best = std::min(best, d.count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The summary does its own timing apart from the library's runs, so it is printed even when a
    // filter selects no benchmark.
    const std::string& text = queue_text();
    double mb = static_cast<double>(text.size()) / 1e6;
    double strict = best_seconds([&] { return strict_round_trip(text); }, 15);
    double plain = best_seconds([&] { return plain_round_trip(text); }, 15);
    std::printf("queue list: %.2f MB, 10000 items\n", mb);
    std::printf("strict read + write:        %8.1f MB/s\n", mb / strict);
    std::printf("nlohmann parse + dump (ref): %8.1f MB/s\n", mb / plain);
    // Divides times, not rates, so a value above 1 means the strict side is slower: 60 ms against
    // 40 ms gives 1.50.
    std::printf("cost ratio strict/reference: %.2f (goal <= 1.50)\n", strict / plain);
    return 0;
}
