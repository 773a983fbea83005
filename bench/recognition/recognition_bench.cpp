// recognition_bench [--benchmark_*]: board recognition on the committed models in
// resources/onnx, on one core (the DNN module runs each inference on the calling thread).
//  - BM_ParseImageScreenshot: the body of parse_img after warm-up on a 1920 × 1080 screenshot
//    (the first "screen" picture of tests/recognition/data/pipeline, scaled to 1920 × 1080
//    when it has another size; a drawn board on a grey desktop when there is none).
//  - BM_GifFrames100: decoding and detecting every frame of a 100-frame 400 × 450 GIF (what
//    gif_to_chess does per GIF besides writing the record).
//  - BM_GifToChessExport: the whole gif_to_chess of the program's own 480-pixel GIF of a real
//    game (tests/recognition/data/export, 111 frames, the record written to a scratch
//    folder); the counter per100 is the time per 100 frames.
#include "recognition/board_recognition.h"
#include "recognition/gif_frames.h"
#include "recognition/gif_to_chess.h"
#include "recognition/piece_detector.h"

#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
using namespace zentho::recognition;

const fs::path kSource = ZENTHO_SOURCE_DIR;

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A board of lines on a 1920 × 1080 grey desktop.
Image drawn_screenshot() {
  Image img;
  img.width = 1920;
  img.height = 1080;
  img.channels = 3;
  img.pixels.assign(1920u * 1080u * 3u, 200);
  for (std::uint32_t y = 140; y < 940; ++y)
    for (std::uint32_t x = 600; x < 1320; ++x) {
      const bool line = (x - 640) % 80 == 0 || (y - 180) % 80 == 0;
      std::uint8_t* p = img.pixels.data() + (static_cast<std::size_t>(y) * 1920 + x) * 3;
      p[0] = line ? 40 : 230;
      p[1] = line ? 30 : 190;
      p[2] = line ? 20 : 120;
    }
  return img;
}

Image screenshot() {
  const fs::path dir = kSource / "tests/recognition/data/pipeline";
  std::ifstream in(dir / "manifest.json");
  if (in) {
    auto manifest = nlohmann::json::parse(in, nullptr, false);
    if (manifest.is_object())
      for (const auto& p : manifest.value("pictures", nlohmann::json::array()))
        if (p.value("kind", "") == "screen") {
          auto image = decode_image(file_bytes(dir / p["file"].get<std::string>()));
          if (image) return image->width == 1920 && image->height == 1080 ? *image : resize_triangle(to_rgb(*image), 1920, 1080);
        }
  }
  return drawn_screenshot();
}

void BM_ParseImageScreenshot(benchmark::State& state) {
  RecognizerState recognizer(kSource / "resources/onnx");
  warm_up_recognizer(std::shared_ptr<RecognizerState>(&recognizer, [](RecognizerState*) {}), std::chrono::milliseconds(0));
  const Image image = screenshot();
  std::FILE* quiet = std::freopen("/dev/null", "w", stderr);  // the fallback's notice lines
  (void)quiet;
  (void)recognize_board_image(recognizer, image, OnlineService{});  // first run outside the timing
  for (auto _ : state) benchmark::DoNotOptimize(recognize_board_image(recognizer, image, OnlineService{}));
}
BENCHMARK(BM_ParseImageScreenshot)->Unit(benchmark::kMillisecond);

// A picture in held-out colours and board whose first reading has a doubtful point, so the
// layout model reads it from four more views.
void BM_ParseImageDoubtful(benchmark::State& state) {
  RecognizerState recognizer(kSource / "resources/onnx");
  warm_up_recognizer(std::shared_ptr<RecognizerState>(&recognizer, [](RecognizerState*) {}), std::chrono::milliseconds(0));
  auto image = decode_image(file_bytes(kSource / "tests/recognition/data/pipeline/heldout-board.png"));
  if (!image) {
    state.SkipWithError(image.error().c_str());
    return;
  }
  std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
  (void)quiet;
  (void)recognize_board_image(recognizer, *image, OnlineService{});
  for (auto _ : state) benchmark::DoNotOptimize(recognize_board_image(recognizer, *image, OnlineService{}));
}
BENCHMARK(BM_ParseImageDoubtful)->Unit(benchmark::kMillisecond);

int write_vec(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

// 100 frames of 400 × 450 with a 64-colour palette, each a little different.
std::vector<std::uint8_t> gif_100() {
  std::vector<std::uint8_t> out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, write_vec, &err);
  std::vector<GifColorType> colours(64);
  for (int i = 0; i < 64; ++i) colours[static_cast<std::size_t>(i)] = {GifByteType(i * 4), GifByteType(200 - i * 2), GifByteType(i * 3)};
  ColorMapObject* map = GifMakeMapObject(64, colours.data());
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, 400, 450, 6, 0, map);
  std::vector<GifPixelType> line(400);
  for (int f = 0; f < 100; ++f) {
    EGifPutImageDesc(gif, 0, 0, 400, 450, false, nullptr);
    for (int y = 0; y < 450; ++y) {
      for (int x = 0; x < 400; ++x) line[static_cast<std::size_t>(x)] = static_cast<GifPixelType>(((x / 44) + (y / 45) + f) % 64);
      EGifPutLine(gif, line.data(), 400);
    }
  }
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

void BM_GifFrames100(benchmark::State& state) {
  RecognizerState recognizer(kSource / "resources/onnx");
  auto set = recognizer.yolo();
  if (!set) {
    state.SkipWithError(set.error().c_str());
    return;
  }
  const auto bytes = gif_100();
  for (auto _ : state) {
    auto reader = GifFrameReader::open(bytes, 64u << 20);
    Image frame;
    frame.width = reader->width();
    frame.height = reader->height();
    frame.channels = 4;
    while (*reader->next()) {
      frame.pixels = reader->canvas();
      ModelsLock lock(**set);
      benchmark::DoNotOptimize(detect_board_yolo(lock.models(), frame));
    }
  }
}
BENCHMARK(BM_GifFrames100)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GifToChessExport(benchmark::State& state) {
  RecognizerState recognizer(kSource / "resources/onnx");
  if (auto set = recognizer.yolo(); !set) {
    state.SkipWithError(set.error().c_str());
    return;
  }
  const fs::path gif = kSource / "tests/recognition/data/export/wk-test1.gif";
  const fs::path dir = fs::temp_directory_path() / ("zentho-gif-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::copy_file(gif, dir / "game.gif", fs::copy_options::overwrite_existing);
  std::size_t frames = 0;
  {
    const auto bytes = file_bytes(gif);
    auto reader = GifFrameReader::open(bytes, 64u << 20);
    while (reader && *reader->next()) ++frames;
  }
  zentho::files::NullGameIndex index;
  for (auto _ : state) {
    auto st = gif_to_chess({(dir / "game.gif").string()}, "zt", recognizer, index);
    if (!st) state.SkipWithError(st.error().c_str());
    fs::remove(dir / "game.zt");
  }
  fs::remove_all(dir);
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["per100"] = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(frames) / 100.0,
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GifToChessExport)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
