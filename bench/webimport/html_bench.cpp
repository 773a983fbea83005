// Web pages as the crawler reads them: the tag scan and parse (parse_html) and the competition
// list's selection (match_list_entries), on nested and on flat pages, on the worst page the
// limits let through, and on deep pages that are refused. Every case fails when it spends more
// than kMaxNsPerByte per byte of page, so work that grows faster than the page shows here.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "webimport/crawler.h"
#include "webimport/html.h"

namespace {

using zentho::webimport::match_list_entries;
using zentho::webimport::parse_html;

// About ten times the slowest shape here (nested competitions near the depth limit, about
// 225 ns per byte on the development machine at load 12); work that grows with the square of
// the page goes past it well inside the 16 MiB a page may have (20,000 nested divs took
// 130,000 ns per byte before the limits).
constexpr double kMaxNsPerByte = 2000;

std::string competition(int i) {
  return "<div class=item><div class=tname><a>第" + std::to_string(i) + "届杯赛</a></div><div class=tdate>2024-01-0" +
         std::to_string(i % 9 + 1) + "</div><div class=turls><a href=/m/" + std::to_string(i) + ".html>棋谱</a></div>";
}

// `n` competitions, each inside the one before.
std::string nested_list(int n) {
  std::string page = "<html><body>";
  for (int i = 0; i < n; ++i) page += competition(i);
  for (int i = 0; i < n; ++i) page += "</div>";
  return page + "</body></html>";
}

std::string flat_list(int n) {
  std::string page = "<html><body>";
  for (int i = 0; i < n; ++i) page += competition(i) + "</div>";
  return page + "</body></html>";
}

// Chains of 1000 nested divs until the element limit: the most parse work a page may ask for.
std::string worst_allowed() {
  std::string page;
  for (int chain = 0; chain < 249; ++chain) {
    for (int i = 0; i < 1000; ++i) page += "<div>";
    for (int i = 0; i < 1000; ++i) page += "</div>";
  }
  return page;
}

std::string deep(int n) {
  std::string page;
  for (int i = 0; i < n; ++i) page += "<div>";
  return page;
}

void check_rate(benchmark::State& state, double seconds, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  const double ns_per_byte = seconds * 1e9 / (static_cast<double>(state.iterations()) * static_cast<double>(bytes));
  state.counters["ns_per_byte"] = ns_per_byte;
  if (ns_per_byte > kMaxNsPerByte) state.SkipWithError("more time per byte than the bound allows");
}

void BM_ListPage(benchmark::State& state, std::string page) {
  double seconds = 0;
  std::size_t entries = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto doc = parse_html(page);
    if (!doc) {
      state.SkipWithError(doc.error().c_str());
      return;
    }
    auto list = match_list_entries(*doc, "http://site.test");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!list) {
      state.SkipWithError(list.error().c_str());
      return;
    }
    entries = list->size();
  }
  state.counters["entries"] = static_cast<double>(entries);
  check_rate(state, seconds, page.size());
}

void BM_Parse(benchmark::State& state, std::string page, bool refused) {
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto doc = parse_html(page);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (static_cast<bool>(doc) == refused) {
      state.SkipWithError(refused ? "the page was not refused" : doc.error().c_str());
      return;
    }
  }
  check_rate(state, seconds, page.size());
}

BENCHMARK_CAPTURE(BM_ListPage, nested_250, nested_list(250))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListPage, nested_990, nested_list(990))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListPage, flat_1000, flat_list(1000))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListPage, flat_16000, flat_list(16000))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Parse, worst_allowed, worst_allowed(), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Parse, refused_deep_20000, deep(20000), true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Parse, refused_deep_3M, deep(3'000'000), true)->Unit(benchmark::kMillisecond);

}  // namespace
