// read_json (depth limit, repeated-key report) against nlohmann's own parse, on a long array
// and on many small objects (the shapes of a large settings value and of a piece list).
#include "common/json_text.h"

#include <benchmark/benchmark.h>

namespace {

std::string zeros(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]";
}

std::string pieces(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += R"({"x":1,"y":2,"square":"w","piece_type":"k","id":"abcdefgh"})";
  }
  return s + "]";
}

void BM_Parse(benchmark::State& state, std::string text) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadJson(benchmark::State& state, std::string text) {
  for (auto _ : state) benchmark::DoNotOptimize(zentho::read_json(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(BM_Parse, zeros_1M, zeros(1000000))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadJson, zeros_1M, zeros(1000000))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Parse, objects_100k, pieces(100000))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadJson, objects_100k, pieces(100000))->Unit(benchmark::kMillisecond);

}  // namespace
