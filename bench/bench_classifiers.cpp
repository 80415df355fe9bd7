// Classifiers on a 1 KiB mixed-case UTF-8 text against one plain std::string::find on the
// same text: the ratio shows whether lower-casing costs more than a scan.
#include <benchmark/benchmark.h>

#include <string>

#include "shared/classifiers.hpp"

namespace {

std::string sample_text() {
    std::string s;
    const std::string piece = "Erro ao Enviar Arquivo: CONEXÃO Recusada pelo Servidor (código HTTP 503) ção ";
    while (s.size() < 1024) s += piece;
    s.resize(1024);
    while ((static_cast<unsigned char>(s.back()) & 0xC0) == 0x80 || static_cast<unsigned char>(s.back()) >= 0xC0)
        s.pop_back();  // keep it valid UTF-8
    return s;
}

void BM_ReferenceFind(benchmark::State& state) {
    const std::string text = sample_text();
    for (auto _ : state) benchmark::DoNotOptimize(text.find("error sending request"));
}

void BM_ClassifyUploadError(benchmark::State& state) {
    const std::string text = sample_text();
    for (auto _ : state) benchmark::DoNotOptimize(orvane::classify_upload_error(text));
}

void BM_IsExpectedError(benchmark::State& state) {
    const std::string text = sample_text();
    for (auto _ : state) benchmark::DoNotOptimize(orvane::is_expected_error(text));
}

BENCHMARK(BM_ReferenceFind);
BENCHMARK(BM_ClassifyUploadError);
BENCHMARK(BM_IsExpectedError);

}  // namespace

BENCHMARK_MAIN();
