// Command-name matching of the dispatcher against a hash-map lookup of the same names in the
// same run: the 134 names, then 134 misses (each name with its last letter changed).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "interface/dispatcher.hpp"

namespace {

// Times find_command against an unordered_map holding the same names, so both lookups face
// identical input on the same machine. Each benchmark builds its name list, and its map where it
// uses one, before run enters the timed loop, which leaves only the lookups on the clock.
std::vector<std::string> hits() {
    std::vector<std::string> out;
    for (const auto& e : orvane::ipc::command_table()) out.emplace_back(e.name);
    return out;
}

std::vector<std::string> misses() {
    auto out = hits();
    // Replacing one letter keeps the length and the rest of the name, so "max" becomes "may" and
    // "stop" becomes "stox". back() needs a non-empty name.
    for (auto& n : out) n.back() = n.back() == 'x' ? 'y' : 'x';
    return out;
}

template <class Find>
void run(benchmark::State& state, const std::vector<std::string>& names, Find find) {
    for (auto _ : state)
        for (const auto& n : names) benchmark::DoNotOptimize(find(std::string_view(n)));
    // One iteration walks the whole list, so 1,000 iterations over 134 names count as 134,000
    // lookups.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
}

std::unordered_map<std::string_view, int> reference_map() {
    std::unordered_map<std::string_view, int> m;
    int i = 0;
    // The value is the name's position in the table, which leaves -1 free for map_find to report a
    // miss.
    for (const auto& e : orvane::ipc::command_table()) m.emplace(e.name, i++);
    return m;
}

int map_find(const std::unordered_map<std::string_view, int>& m, std::string_view n) {
    auto it = m.find(n);
    return it == m.end() ? -1 : it->second;
}

void BM_ReferenceMapHits(benchmark::State& state) {
    const auto m = reference_map();
    run(state, hits(), [&](std::string_view n) { return map_find(m, n); });
}
void BM_ReferenceMapMisses(benchmark::State& state) {
    const auto m = reference_map();
    run(state, misses(), [&](std::string_view n) { return map_find(m, n); });
}
void BM_FindCommandHits(benchmark::State& state) { run(state, hits(), orvane::ipc::find_command); }
void BM_FindCommandMisses(benchmark::State& state) { run(state, misses(), orvane::ipc::find_command); }

BENCHMARK(BM_ReferenceMapHits);
BENCHMARK(BM_FindCommandHits);
BENCHMARK(BM_ReferenceMapMisses);
BENCHMARK(BM_FindCommandMisses);

}  // namespace
BENCHMARK_MAIN();
