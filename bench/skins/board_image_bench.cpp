// board_image_config runs on the main thread: reading the calibration of a large board image.
#include <benchmark/benchmark.h>
#include <png.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "skins/board_config.h"

namespace fs = std::filesystem;

// The PNG and its calibration are written once before the loop, so only the board_image_config
// call is timed.
static void BM_BoardImageConfigPng4000(benchmark::State& state) {
  std::string t = (fs::temp_directory_path() / "skins-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so t then names the created folder.
  if (!::mkdtemp(t.data())) {
    state.SkipWithError("mkdtemp");
    return;
  }
  fs::path base = t, dir = base / fs::u8path(zentho::skins::kBoardFolderRelative);
  fs::create_directories(dir);
  const int n = 4000;
  std::vector<unsigned char> px(std::size_t(n) * n * 3);
  // The multiplied and shifted index makes neighbouring bytes differ (px[0] is 0, px[1] 187, px[2]
  // 119), so the 48,000,000 bytes do not shrink to a tiny PNG as one flat colour would.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = n;
  img.height = n;
  img.format = PNG_FORMAT_RGB;
  // A row stride of 0 tells libpng that the rows lie packed, 12,000 bytes each.
  png_image_write_to_file(&img, (dir / "big.png").c_str(), 0, px.data(), 0, nullptr);
  auto cfg = nlohmann::json::parse(R"({"width":4000,"height":4000,"top":"4%","bottom":"4%","left":"5%","right":"5%"})");
  if (!zentho::skins::board_image_write_config(base, "big.png", cfg)) {
    state.SkipWithError("write");
    return;
  }
  state.counters["file_MiB"] = double(fs::file_size(dir / "big.png")) / (1 << 20);
  for (auto _ : state) {
    auto r = zentho::skins::board_image_config(base, "big.png");
    benchmark::DoNotOptimize(r);
  }
  fs::remove_all(base);
}
BENCHMARK(BM_BoardImageConfigPng4000)->Unit(benchmark::kMillisecond);
