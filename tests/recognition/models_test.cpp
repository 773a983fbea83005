// The committed models (resources/onnx): each against its golden tensors, and the whole
// recognition on the committed generated pictures with their exact positions.
#include "files/chess_file.h"
#include "recognition/board_recognition.h"
#include "recognition/gif_frames.h"
#include "recognition/model_runtime.h"
#include "recognition/gif_to_chess.h"
#include "recognition/piece_detector.h"
#include "recognition/pose_layout.h"
#include "support/test_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace zentho::recognition {
namespace {

namespace fs = std::filesystem;

// Runs the networks and the whole recognition on stored inputs and compares the results with
// stored expectations. The golden tests feed one network at a time and compare raw tensors; the
// picture tests go from file to position, mostly comparing only the FEN's placement field, the
// text before its first space. Each picture test builds one RecognizerState and passes it to every
// recognition it runs. Where a test drives the networks itself, it takes them from that state and
// reaches them through a ModelsLock.
const fs::path kModels = fs::path(ZENTHO_SOURCE_DIR) / "resources/onnx";
const fs::path kGolden = fs::path(ZENTHO_SOURCE_DIR) / "tests/recognition/data/golden";
const fs::path kPipeline = fs::path(ZENTHO_SOURCE_DIR) / "tests/recognition/data/pipeline";

// A file that cannot be opened leaves nothing to parse, so parse throws and the calling test fails
// by exception.
nlohmann::json read_json_file(const fs::path& p) {
  std::ifstream in(p);
  return nlohmann::json::parse(in);
}

// Uses EXPECT because ASSERT needs a function returning void. On a decoding failure the test is
// marked failed but goes on with an empty 0 × 0 image.
Image read_picture(const fs::path& p) {
  const std::string bytes = testing::read_file_bytes(p);
  auto image = decode_image(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_TRUE(image) << p << ": " << image.error();
  return image ? *image : Image{};
}

// The parameter is a file stem: it selects both the .json description and the .output.bin with the
// expected numbers.
class GoldenTensors : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenTensors, OutputsMatchTorchWithinTolerance) {
  const std::string name = GetParam();
  const auto spec = read_json_file(kGolden / (name + ".json"));
  // Loaded as the program loads it: through the table made at build time.
  auto model = load_onnx_model(kModels, spec["model"].get<std::string>(), bundled_model_digests());
  ASSERT_TRUE(model) << model.error();
  const Image input = to_rgb(read_picture(kGolden / spec["input"].get<std::string>()));
  const auto shape = spec["input_shape"].get<std::vector<int>>();
  // The shape is in batch, channel, height, width order, hence indices 2 and 3. The picture must
  // already have the network's input size, as nothing here resizes it.
  ASSERT_EQ(input.height, static_cast<std::uint32_t>(shape[2]));
  ASSERT_EQ(input.width, static_cast<std::uint32_t>(shape[3]));
  cv::Mat tensor;
  if (spec["normalise"] == "mean_std") {
    tensor = image_to_tensor(input);
  } else {
    auto lb = letterbox_640(input);  // a 640 × 640 picture: samples / 255, no padding
    ASSERT_TRUE(lb);
    // Copying a cv::Mat shares its reference-counted data, so the tensor stays valid after lb goes
    // out of scope.
    tensor = lb->tensor;
  }
  std::vector<cv::Mat> outs;
  model->net.setInput(tensor);
  // Outputs arrive in the order of model->outputs, and the loop below pairs them with the
  // description by position, so both lists must keep the same order.
  model->net.forward(outs, model->outputs);
  const std::string bin = testing::read_file_bytes(kGolden / (name + ".output.bin"));
  const auto* expected = reinterpret_cast<const float*>(bin.data());
  const double tol = spec["tolerance"].get<double>();
  // Further outputs of the network are allowed and stay uncompared.
  ASSERT_GE(outs.size(), spec["outputs"].size());
  for (std::size_t k = 0; k < spec["outputs"].size(); ++k) {
    const auto& o = spec["outputs"][k];
    const auto want = o["shape"].get<std::vector<int>>();
    const cv::Mat& got = outs[k];
    ASSERT_EQ(got.dims, static_cast<int>(want.size())) << name << " output " << k;
    for (int d = 0; d < got.dims; ++d) ASSERT_EQ(got.size[d], want[static_cast<std::size_t>(d)]) << name << " output " << k;
    const std::size_t offset = o["offset"].get<std::size_t>();
    // Offsets count floats, not bytes: an output of 1024 values at offset 1024 needs (1024 + 1024)
    // × 4 = 8192 bytes. Checked before the loop so that a short file fails here instead of being
    // read past its end.
    ASSERT_LE((offset + got.total()) * 4, bin.size());
    const float* g = got.ptr<float>();
    std::size_t bad = 0;
    double worst = 0;
    for (std::size_t i = 0; i < got.total(); ++i) {
      const double e = expected[offset + i];
      const double diff = std::fabs(static_cast<double>(g[i]) - e);
      // The tolerance is absolute up to magnitude 1 and relative above it. With a tolerance of
      // 0.001, an expected 0.2 may differ by 0.001 and an expected 50 by 0.05.
      if (diff > tol * std::max(1.0, std::fabs(e))) ++bad;
      // Kept unscaled and used only in the failure message, so a large value here need not be the
      // one that broke the tolerance.
      worst = std::max(worst, diff);
    }
    EXPECT_EQ(bad, 0u) << name << " output " << k << ": worst difference " << worst;
  }
}

INSTANTIATE_TEST_SUITE_P(CommittedModels, GoldenTensors, ::testing::Values("pose", "layout_recognition", "yolov11"));

TEST(CommittedPictures, EachIsReadExactly) {
  const auto manifest = read_json_file(kPipeline / "manifest.json");
  ASSERT_TRUE(manifest["pictures"].is_array());
  if (manifest["pictures"].empty()) GTEST_SKIP() << "the manifest lists no generated pictures yet (tools/recognition makes them)";
  RecognizerState state(kModels);
  for (const auto& p : manifest["pictures"]) {
    const std::string file = p["file"].get<std::string>();
    // The defaults decide the route: an entry without "kind" is read as a still picture, and a gif
    // without "read_exactly" must pass the full conversion below.
    if (p.value("kind", "") == "gif" && !p.value("read_exactly", true)) {
      // Today's detector does not read this animation exactly: every frame must give what the
      // training tools' reference of the same steps reads (the same pre-processing and
      // decoding), so the program and the tools cannot drift apart while the models improve.
      const std::string bytes = testing::read_file_bytes(kPipeline / file);
      // The limit is 64 MiB for the canvas, which at four bytes a pixel is 4096 × 4096.
      auto reader = GifFrameReader::open(
          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 64u << 20);
      ASSERT_TRUE(reader) << reader.error();
      Image frame;
      frame.width = reader->width();
      frame.height = reader->height();
      frame.channels = 4;
      auto models = get_yolo_model(state);
      ASSERT_TRUE(models) << models.error();
      // Driven by the stored readings: an animation with fewer frames fails at the next check,
      // while frames beyond the last reading are not looked at.
      for (const auto& want : p["detector_readings"]) {
        auto more = reader->next();
        ASSERT_TRUE(more && *more) << file;
        frame.pixels = reader->canvas();
        // Taken anew for each frame and released at the end of the iteration.
        ModelsLock lock(**models);
        auto grid = detect_board_yolo(lock.models(), frame);
        ASSERT_TRUE(grid) << grid.error();
        const std::string fen = records::board_to_fen(grid->board);
        EXPECT_EQ(fen.substr(0, fen.find(' ')), want.get<std::string>().substr(0, want.get<std::string>().find(' ')))
            << file;
      }
      continue;
    }
    if (p.value("kind", "") == "gif") {
      // The converter writes its result beside its input, so it works on a copy in a fresh
      // directory and the source tree stays unchanged.
      auto dir = testing::fresh_test_dir("recognition-pipeline", "gif");
      fs::copy_file(kPipeline / file, dir / file);
      files::NullGameIndex index;
      ::testing::internal::CaptureStderr();
      auto st = gif_to_chess({(dir / file).string()}, "zt", state, index);
      ::testing::internal::GetCapturedStderr();
      // Checked only after the capture has ended: a failed ASSERT returns at once, and a capture
      // left open would break the next CaptureStderr.
      ASSERT_TRUE(st) << file << ": " << st.error();
      auto game = files::load_game_file_by_ext((dir / file).replace_extension("zt"));
      ASSERT_TRUE(game) << game.error();
      // The game holds one entry per expected position, with the starting position at index 0, so
      // the indices of both lists agree.
      ASSERT_EQ(game->moves.size(), p["fens"].size()) << file;
      for (std::size_t i = 0; i < game->moves.size(); ++i) {
        const std::string want = p["fens"][i].get<std::string>();
        EXPECT_EQ(game->moves[i].fen.substr(0, game->moves[i].fen.find(' ')), want.substr(0, want.find(' ')))
            << file << " frame " << i;
      }
      continue;
    }
    const Image image = read_picture(kPipeline / file);
    ::testing::internal::CaptureStderr();
    // A default OnlineService is an unconfigured one, so a position can only come from the local
    // models.
    auto fen = recognize_board_image(state, image, OnlineService{});
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(fen) << file << ": " << fen.error();
    // Still pictures are compared on the whole FEN, side to move included, unlike the animations
    // above.
    EXPECT_EQ(*fen, p["fen"].get<std::string>()) << file << " (" << p.value("kind", "") << ", " << p.value("style", "") << ")";
  }
}

TEST(CommittedPictures, ADoubtfulReadingIsSettledByNearbyViews) {
  // A brush font training never saw: one view of the straightened board misreads a point, the
  // five views together read the whole board.
  const auto manifest = read_json_file(kPipeline / "manifest.json");
  const nlohmann::json* entry = nullptr;
  // The pointer refers into manifest, which must outlive it. With several marked entries the last
  // one is used.
  for (const auto& p : manifest["pictures"])
    if (p.value("second_look", false)) entry = &p;
  ASSERT_NE(entry, nullptr) << "the manifest names no picture for the second look";
  const Image image = to_rgb(read_picture(kPipeline / (*entry)["file"].get<std::string>()));
  const std::string want = (*entry)["fen"].get<std::string>();
  RecognizerState state(kModels);
  auto models = get_pose_layout_models(state);
  ASSERT_TRUE(models) << models.error();
  // Held to the end of the test, because m is used both for the single view and for the full
  // recognition.
  ModelsLock lock(**models);
  auto& m = lock.models();

  std::vector<cv::Mat> outs;
  // The steps from here to classify_cells rebuild a single-view reading by hand: find the corners,
  // straighten the board, classify its points.
  m.pose.net.setInput(image_to_tensor(resize_triangle(image, 256, 256)));
  m.pose.net.forward(outs, m.pose.outputs);
  ASSERT_GE(outs.size(), 2u);
  // The corners come back in pixels of the source, not of the 256 × 256 input, so the warp samples
  // the full picture. They must be decoded before the second forward reuses outs.
  const auto corners = decode_simcc_keypoints(outs[0].ptr<float>(), outs[1].ptr<float>(), image.width, image.height);
  auto h = solve_homography(corners);
  ASSERT_TRUE(h) << h.error();
  m.layout.net.setInput(image_to_tensor(warp_board(image, *h)));
  m.layout.net.forward(outs, m.layout.outputs);
  ASSERT_FALSE(outs.empty());
  // This and the inequality below are preconditions: the single view must be both doubtful and
  // wrong, or the final comparison would prove nothing about the further views.
  EXPECT_LT(weakest_reading(outs[0].ptr<float>()), kSecondLookBelow);
  RecognizedGrid one;
  classify_cells(outs[0].ptr<float>(), one);
  const std::string once = records::board_to_fen(grid_to_board(one.cells));
  EXPECT_NE(once.substr(0, once.find(' ')), want.substr(0, want.find(' '))) << "one view reads it already";

  // Same picture and same locked models as above, now through the complete routine.
  auto grid = recognize_pose_layout(m, image);
  ASSERT_TRUE(grid) << grid.error();
  const std::string fen = records::board_to_fen(grid->board);
  EXPECT_EQ(fen.substr(0, fen.find(' ')), want.substr(0, want.find(' ')));
}

TEST(CommittedPictures, GifsOfRealGamesConvertBack) {
  // wk-test1: 制作gif of a real game of 110 plies (480 px, thinning off;
  // tests/recognition/make_pictures.mjs). heldout-misread: plies of a real game drawn in the
  // held-out style (make_heldout_gif.py), three frames of which the detector misreads (a
  // cannon as an elephant): every position comes back all the same.
  const fs::path data = fs::path(ZENTHO_SOURCE_DIR) / "tests/recognition/data/export";
  RecognizerState state(kModels);
  for (const char* name : {"wk-test1", "heldout-misread"}) {
    const auto want = read_json_file(data / (std::string(name) + ".json"));
    auto dir = testing::fresh_test_dir("recognition-pipeline", name);
    // The fixed name game.gif is what makes the result game.zt, whichever sample is converted.
    fs::copy_file(data / (std::string(name) + ".gif"), dir / "game.gif");
    files::NullGameIndex index;
    ::testing::internal::CaptureStderr();
    auto st = gif_to_chess({(dir / "game.gif").string()}, "zt", state, index);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st) << name << ": " << st.error();
    auto game = files::load_game_file_by_ext(dir / "game.zt");
    ASSERT_TRUE(game) << game.error();
    ASSERT_EQ(game->moves.size(), want["fens"].size()) << name;
    for (std::size_t i = 0; i < game->moves.size(); ++i) {
      const std::string fen = want["fens"][i].get<std::string>();
      // The side letter of the root follows the first move; the placements are the truth.
      EXPECT_EQ(game->moves[i].fen.substr(0, game->moves[i].fen.find(' ')), fen.substr(0, fen.find(' ')))
          << name << " position " << i;
      // From the second position on the whole FEN must match, so the side to move and the counters
      // are checked too.
      if (i > 0) {
        EXPECT_EQ(game->moves[i].fen, fen) << name << " position " << i;
      }
    }
  }
  // Guards the sample itself: 101 positions are a start and 100 plies, so a much shorter
  // replacement game fails.
  EXPECT_GE(read_json_file(data / "wk-test1.json")["fens"].size(), 101u);
}

TEST(CommittedPictures, PicturesWithoutABoardAreRefused) {
  // A chess board with its pieces, a go board, a page of text, a photo-like picture and an
  // empty picture (tests/recognition/make_pictures.mjs): neither recogniser is sure enough of
  // a board, so none is answered as a position.
  RecognizerState state(kModels);
  const fs::path dir = fs::path(ZENTHO_SOURCE_DIR) / "tests/recognition/data/negatives";
  for (const char* file : {"chess.png", "go.png", "text.png", "photo.png", "empty.png"}) {
    ::testing::internal::CaptureStderr();
    auto fen = recognize_board_image(state, read_picture(dir / file), OnlineService{});
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(fen) << file << " answered " << *fen;
    // rfind with start 0 can match only at the beginning, so this is a prefix test. The rest of
    // the message may vary by picture.
    EXPECT_EQ(fen.error().rfind("本地识别失败：识别失败：pose+layout ", 0), 0u) << file << ": " << fen.error();
    EXPECT_NE(fen.error().find("；在线识别失败：在线识别服务未配置"), std::string::npos) << fen.error();
    // The notice on stderr shows that the local reading was given up and the online route tried,
    // not merely that an error came back.
    EXPECT_NE(err.find("[parse_img] 本地识别认出的棋盘不可用，转在线识别："), std::string::npos) << file << ": " << err;
  }
}

}  // namespace
}  // namespace zentho::recognition
