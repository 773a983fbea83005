// The two recognisers, the model slots and the whole parse_img body on tiny fixed-output
// models (tests/recognition/make_test_models.py), with the online fallback against a
// loopback server.
#include "recognition/assignment.h"
#include "recognition/board_recognition.h"
#include "recognition/piece_detector.h"
#include "recognition/pose_layout.h"
#include "recognition_fixtures.h"
#include "support/loopback_server.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>

namespace zentho::recognition {
namespace {

namespace fs = std::filesystem;
using testing::make_model_folder;
using testing::solid_image;

// The answer wanted wherever a recogniser or the fallback gives a usable board.
constexpr const char* kStart = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR w";
// The start position with a third red chariot in the middle. Both kings are there, so it is
// implausible yet can still be answered as a last resort.
constexpr const char* kBad = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/4R4/P1P1P1P1P/1C5C1/9/RNBAKABNR w";

// Each row pairs one faulty output with a partner model that is in order, so the text can only
// come from the stage under test. The last row's 4096 is twice the 4 × 512 of the pose_2d row.
TEST(ModelOutputs, EachMalformedOutputGivesItsText) {
  struct Case {
    const char* pose;
    const char* layout;
    const char* text;
  } cases[] = {
      {"pose_one", "layout_start", "pose 模型输出数量异常，期望至少 2 个，实际 1"},
      {"pose_2d", "layout_start", "pose 输出维度异常: [4, 512], [4, 512]"},
      {"pose_wide_y", "layout_start", "pose output[1] shape 不符合预期: [1, 2, 1024]"},
      {"pose_flat", "layout_start", "四个棋盘关键点无法计算透视矩阵"},
      {"pose_full", "layout_two", "layout 输出 shape 不符合预期 [1,90,16]: [2, 90, 16]"},
      {"pose_two", "layout_start", "simcc_x 长度异常: 4096"},  // any first dimension passes the shape test
  };
  for (const auto& c : cases) {
    // Both model names go into the folder's name to keep the cases apart. The std::string in the
    // middle is needed because two char pointers cannot be added.
    auto folder = make_model_folder(c.pose + std::string("-") + c.layout, c.pose, c.layout, "");
    auto state = folder.state();
    auto models = state->pose_layout();
    // Loading has to succeed: the shape of an output is only judged when the model is run on a
    // picture.
    ASSERT_TRUE(models) << models.error();
    auto grid = recognize_pose_layout((*models)->models, solid_image(300, 200, 90));
    ASSERT_FALSE(grid) << c.pose;
    EXPECT_EQ(grid.error(), c.text);
  }
  auto folder = make_model_folder("yolo84", "", "", "yolo_84");
  auto yolo_state = folder.state();
  auto yolo = yolo_state->yolo();
  ASSERT_TRUE(yolo) << yolo.error();
  // The second dimension, 84 instead of 19, is what the detector refuses; the count of boxes, 33,
  // is free.
  auto grid = detect_board_yolo((*yolo)->models, solid_image(640, 640, 0));
  ASSERT_FALSE(grid);
  EXPECT_EQ(grid.error(), "YOLOv11 输出 shape 不符合预期 [1,19,N]: [1, 84, 33]");
}

// One state serves both recognisers, and both must arrive at the same board by different routes: a
// grid of point classes and a list of boxes.
TEST(ModelOutputs, FixedGridsComeThroughBothRecognisers) {
  auto folder = make_model_folder("grids", "pose_full", "layout_start", "yolo_start");
  auto state = folder.state();
  auto pl = state->pose_layout();
  ASSERT_TRUE(pl) << pl.error();
  auto grid = recognize_pose_layout((*pl)->models, solid_image(256, 256, 128));
  ASSERT_TRUE(grid) << grid.error();
  EXPECT_EQ(records::board_to_fen(grid->board), kStart);
  // Cells run row by row from the top left, so cell 0 is black's chariot in the corner.
  EXPECT_EQ(grid->cells[0], U'r');
  EXPECT_FLOAT_EQ(grid->scores[0], 5.0f);
  auto yolo = state->yolo();
  ASSERT_TRUE(yolo) << yolo.error();
  // 1280 × 720: the boxes come back through scale 0.5 and the 140-row offset.
  auto detected = detect_board_yolo((*yolo)->models, solid_image(1280, 720, 0, 4));
  // 640 / 1280 gives the scale 0.5, the height becomes 720 × 0.5 = 360, and (640 − 360) / 2 = 140
  // rows of padding lie above the picture. Box centres not taken back through both steps would
  // land on the wrong points.
  ASSERT_TRUE(detected) << detected.error();
  EXPECT_EQ(records::board_to_fen(detected->board), kStart);
}

// A slot keeps the outcome of its first load, success or failure, and gives it again on later
// calls.
TEST(ModelSlots, FailuresAreStoredOnceWithTheirContext) {
  {
    RecognizerState absent(fs::path(::testing::TempDir()) / "no-such-model-folder");
    auto a = absent.pose_layout();
    auto b = absent.yolo();
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    // rfind with position 0 asks whether the text starts with the prefix. What follows it depends
    // on the folder and the system, so it is not compared here.
    EXPECT_EQ(a.error().rfind("识别资源目录不可用：", 0), 0u) << a.error();
    // The folder is at fault, not a single model, so both slots give the same text.
    EXPECT_EQ(a.error(), b.error());
  }
  {
    auto folder = make_model_folder("no-yolo", "pose_full", "layout_start", "");
    auto state = folder.state();
    // The missing detector does not spoil the pose and layout slot.
    EXPECT_TRUE(state->pose_layout());
    auto y = state->yolo();
    ASSERT_FALSE(y);
    EXPECT_EQ(y.error(), "加载 yolov11.onnx 失败: File at `" + (folder.dir / "yolov11.onnx").string() + "` does not exist");
    // Restoring the file changes nothing until the next start.
    fs::copy_file(testing::test_model("yolo_start"), folder.dir / "yolov11.onnx");
    // The file is there now, but the slot answers its stored error without looking again.
    auto again = state->yolo();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), y.error());
  }
  {
    auto folder = make_model_folder("damaged", "pose_full", "layout_start", "");
    fs::copy_file(testing::test_model("damaged"), folder.dir / "yolov11.onnx");
    auto digests = folder.digests;
    std::string bytes = testing::read_file_bytes(folder.dir / "yolov11.onnx");
    // The damaged file's own digest is put in the table. Without it the digest check would refuse
    // the file first, and the loader's failure would never be reached.
    digests["yolov11.onnx"] = {sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))};
    // The state is a temporary and ends with this statement. That is fine for an error text, but
    // the pointer in a successful result must not be used past its state.
    auto y = RecognizerState(folder.dir, digests).yolo();
    ASSERT_FALSE(y);
    EXPECT_EQ(y.error().rfind("加载 yolov11.onnx 失败: ", 0), 0u) << y.error();
    // The loader's own words must follow the prefix; only their presence is checked.
    EXPECT_GT(y.error().size(), std::string("加载 yolov11.onnx 失败: ").size());
  }
  {
    // A model file that is not the one of the table is refused before it is loaded.
    auto folder = make_model_folder("swapped", "pose_flat", "layout_start", "yolo_start");
    auto digests = folder.digests;
    // The table now expects the digest of pose_full while the folder holds pose_flat, a model that
    // would load without trouble.
    digests["pose.onnx"] = make_model_folder("swapped-ref", "pose_full", "", "").digests["pose.onnx"];
    RecognizerState state(folder.dir, digests);
    auto pl = state.pose_layout();
    ASSERT_FALSE(pl);
    EXPECT_EQ(pl.error(), "加载 pose.onnx 失败: pose.onnx 与随包模型不匹配，已停止加载");
    // Digests are checked per slot, so a refused pose model leaves the detector usable.
    EXPECT_TRUE(state.yolo());
    // A model that the table does not list at all is refused the same way.
    RecognizerState unlisted(folder.dir, ModelDigests{});
    EXPECT_EQ(unlisted.yolo().error(), "加载 yolov11.onnx 失败: yolov11.onnx 与随包模型不匹配，已停止加载");
  }
}

TEST(ModelSlots, ThreadsAskingAtOnceGetTheSameSet) {
  auto folder = make_model_folder("threads", "pose_full", "layout_start", "yolo_start");
  auto state = folder.state();
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized after, so each thread can write its own
  // element without a lock.
  std::vector<GuardedModels<YoloModel>*> seen(4, nullptr);
  // i is captured by value because the loop changes it while the threads run; seen and state are
  // shared by reference and outlive the threads, which are joined below.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[static_cast<std::size_t>(i)] = *state->yolo(); });
  // The warm-up runs among the four askers, so it competes with them for the same slots.
  warm_up_recognizer(state, std::chrono::milliseconds(0));
  for (auto& t : threads) t.join();
  // Addresses are compared, not contents: two loads would show as two different sets.
  for (auto* p : seen) EXPECT_EQ(p, *state->yolo());
}

// A default service counts as not configured. The online step then ends with its own text and no
// request, which keeps these tests off the network.
OnlineService offline() { return OnlineService{}; }

TEST(BoardImage, PlausibleFirstBoardIsAnsweredWithoutTheDetector) {
  // The damaged detector can give no board, so the answer can only be the first recogniser's.
  auto folder = make_model_folder("first-ok", "pose_full", "layout_start", "damaged");
  // The state is held at least until the end of this statement. The answer is a string of its own
  // and stays valid afterwards.
  auto fen = recognize_board_image(*folder.state(), solid_image(500, 400, 10), offline());
  ASSERT_TRUE(fen) << fen.error();
  EXPECT_EQ(*fen, kStart);
}

TEST(BoardImage, ADoubtfulPointIsReadAsThePositionItCanBe) {
  // Three red cannons as read, one of them nearly as likely an elephant: the start, without the
  // detector (whose model here is damaged).
  auto folder = make_model_folder("doubtful", "pose_full", "layout_doubtful", "damaged");
  // The reading is mended before the position is judged, so the first recogniser still answers
  // alone.
  auto fen = recognize_board_image(*folder.state(), solid_image(500, 400, 10), offline());
  ASSERT_TRUE(fen) << fen.error();
  EXPECT_EQ(*fen, kStart);
}

TEST(BoardImage, DetectorIsTriedWhenTheFirstRecogniserFailsOrIsImplausible) {
  // pose_flat gives corners from which no perspective matrix can be computed, so the first
  // recogniser ends in an error and has no board to offer.
  auto failing = make_model_folder("first-fails", "pose_flat", "layout_start", "yolo_start");
  auto fen = recognize_board_image(*failing.state(), solid_image(500, 400, 10), offline());
  ASSERT_TRUE(fen) << fen.error();
  EXPECT_EQ(*fen, kStart);

  // Here the first recogniser does give a board, kBad with its three red chariots, but the
  // position check turns it down and the detector is asked.
  auto implausible = make_model_folder("first-bad", "pose_full", "layout_bad", "yolo_start");
  fen = recognize_board_image(*implausible.state(), solid_image(500, 400, 10), offline());
  ASSERT_TRUE(fen) << fen.error();
  EXPECT_EQ(*fen, kStart);
}

TEST(BoardImage, ImplausibleBoardsAreAnsweredWhenNoneIsPlausible) {
  // Both implausible: the first recogniser's board, with the standard-error line.
  auto both = make_model_folder("both-bad", "pose_full", "layout_bad", "yolo_bad");
  ::testing::internal::CaptureStderr();
  auto fen = recognize_board_image(*both.state(), solid_image(500, 400, 10), offline());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fen) << fen.error();
  // The call succeeds although no board passed the check, so a caller must not take a returned FEN
  // as proof of a possible position.
  EXPECT_EQ(*fen, kBad);
  // The notice gives the reason for each recogniser, with the count found and the count allowed: 3
  // chariots, at most 2.
  EXPECT_NE(err.find("[parse_img] 两套识别都没过局面体检，仍按识别结果返回：pose+layout 识别出的局面不成立（红车 有 3 个（最多 2 个））；"
                     "yolov11 识别出的局面也不成立（红车 有 3 个（最多 2 个））"),
            std::string::npos)
      << err;
  // The first fails outright and the detector's board is implausible: the detector's board.
  auto second = make_model_folder("second-bad", "pose_flat", "layout_start", "yolo_bad");
  ::testing::internal::CaptureStderr();
  fen = recognize_board_image(*second.state(), solid_image(500, 400, 10), offline());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fen) << fen.error();
  EXPECT_EQ(*fen, kBad);
}

TEST(BoardImage, PicturesWithoutABoardAreNoAnswer) {
  // A picture of no board: both recognisers read the picture but neither is sure it shows a board (every point's
  // score low; no piece found): refused, and the notice says the boards were refused.
  auto empty = make_model_folder("empty", "pose_full", "layout_empty", "yolo_empty");
  ::testing::internal::CaptureStderr();
  // This picture must end in an error. Without the check for confidence, an implausible board
  // would be answered as in the test before.
  auto fen = recognize_board_image(*empty.state(), solid_image(800, 600, 200), offline());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(fen) << *fen;
  // The corners score a full 1.00 and the points 0.00, so sure corners alone do not make a board.
  const std::string local = "识别失败：pose+layout 识别失败（没有把握认出棋盘（四角 1.00，格点 0.00））；"
                            "yolov11 没有把握认出棋盘（没有检测到棋子）";
  EXPECT_EQ(fen.error(), "本地识别失败：" + local + "；在线识别失败：在线识别服务未配置");
  // This notice speaks of boards that were found and refused. When the recognisers give no board
  // at all, as with the folder "none" below, the wording is a different one.
  EXPECT_NE(err.find("[parse_img] 本地识别认出的棋盘不可用，转在线识别：" + local), std::string::npos) << err;
  // A refused first board does not hide the detector's implausible one with both kings.
  auto second = make_model_folder("empty-then-bad", "pose_full", "layout_empty", "yolo_bad");
  ::testing::internal::CaptureStderr();
  fen = recognize_board_image(*second.state(), solid_image(800, 600, 200), offline());
  ::testing::internal::GetCapturedStderr();
  // kBad can be answered because it holds both kings; the empty first reading is not preferred to
  // it for being first.
  ASSERT_TRUE(fen) << fen.error();
  EXPECT_EQ(*fen, kBad);
}

TEST(BoardImage, NoLocalBoardAndNoServiceGivesBothTexts) {
  auto none = make_model_folder("none", "pose_flat", "layout_start", "");
  ::testing::internal::CaptureStderr();
  // One pixel is enough, since the pose model's fixed corners fail whatever the picture is.
  auto fen = recognize_board_image(*none.state(), solid_image(1, 1, 0), offline());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(fen);
  const std::string local =
      "识别失败：pose+layout 识别失败（四个棋盘关键点无法计算透视矩阵）；yolov11 加载 yolov11.onnx 失败: File at `" +
      (none.dir / "yolov11.onnx").string() + "` does not exist";
  // The final error joins the local and the online text. The separator between them is what
  // online_part below cuts at.
  EXPECT_EQ(fen.error(), "本地识别失败：" + local + "；在线识别失败：在线识别服务未配置");
  EXPECT_NE(err.find("[parse_img] 本地识别不可用，转在线识别：" + local), std::string::npos) << err;
}

TEST(BoardImage, PoisonedSetIsReportedUntilRestart) {
  auto folder = make_model_folder("poisoned", "pose_full", "layout_start", "");
  auto state = folder.state();
  auto set = state->pose_layout();
  ASSERT_TRUE(set);
  try {
    // The lock must be created inside the try block: the exception then destroys it while
    // unwinding, and that marks the set as poisoned.
    ModelsLock lock(**set);
    throw std::runtime_error("recogniser failed");
  } catch (const std::runtime_error&) {
  }
  ::testing::internal::CaptureStderr();
  // The poisoned set is reported as a failure of the first recogniser, not thrown again. With no
  // detector in the folder and no service, no answer is left.
  auto fen = recognize_board_image(*state, solid_image(50, 50, 0), offline());
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(fen);
  EXPECT_NE(fen.error().find("pose+layout 识别失败（poisoned lock: another task failed inside）"), std::string::npos)
      << fen.error();
}

// Both local recognisers fail in this folder, the first on its corners and the second for want of
// a model, so each call reaches the online service. The server is the service: it answers from
// memory and keeps the last request.
class OnlineFallback : public ::testing::Test {
 protected:
  testing::LoopbackServer server;
  testing::ModelFolder folder = make_model_folder("online", "pose_flat", "layout_start", "");
  // Only the server's base address is given; the client adds the path /api/board_recognition. The
  // notice on standard error is captured and dropped.
  Result<std::string> recognise() {
    ::testing::internal::CaptureStderr();
    auto fen = recognize_board_image(*folder.state(), solid_image(20, 10, 200), OnlineService{server.url(""), 2, 5});
    ::testing::internal::GetCapturedStderr();
    return fen;
  }
  // Reduces a result to the part the service decided. A board becomes "answered " and the FEN, an
  // error is cut after the marker, and an error without the marker comes back whole so that a
  // failed check shows it. Both find and size count bytes, so the cut is right for the Chinese
  // text.
  std::string online_part(const Result<std::string>& r) {
    if (r) return "answered " + *r;
    auto at = r.error().find("；在线识别失败：");
    return at == std::string::npos ? r.error() : r.error().substr(at + std::string("；在线识别失败：").size());
  }
};

TEST_F(OnlineFallback, AnswersOfTheService) {
  struct Case {
    int status;
    const char* body;
    std::string expect;
  } cases[] = {
      {200, R"({"data":{"fen":"rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR"}})",
       std::string("answered ") + kStart},
      {200, R"({"data":{"fen":"4k4/9/9/9/9/9/9/9/9/3K5 b - - 0 1"}})", "answered 4k4/9/9/9/9/9/9/9/9/3K5 b"},
      {200, R"({"message":"图片太模糊"})", "在线识别未返回局面：图片太模糊"},
      {200, R"([1,2])", "在线识别未返回局面：识别失败"},
      {200, R"({"data":{"fen":"not a board"}})", "在线识别返回了无效局面"},
      {200, "<html>", "在线识别响应无效："},
      {500, "{}", "500"},
  };
  // A FEN without a side gets " w", and one with counters is cut after the side, so "b - - 0 1"
  // leaves "b". A reply without a board gives its message, or a general text when it has none, as
  // with the list [1,2].
  for (const auto& c : cases) {
    server.answer("/api/board_recognition", {c.status, c.body});
    const std::string got = online_part(recognise());
    // Only a part is searched for, because the texts for bad JSON and for HTTP errors may carry
    // more detail around it.
    EXPECT_NE(got.find(c.expect), std::string::npos) << c.body << " → " << got;
  }
  // The request of the table's last row; it does not depend on the reply, so one look is enough.
  const std::string req = server.last_request();
  EXPECT_EQ(req.rfind("POST /api/board_recognition HTTP/1.1\r\n", 0), 0u) << req.substr(0, 80);
  EXPECT_NE(req.find("Content-Type: multipart/form-data; boundary="), std::string::npos);
  EXPECT_NE(req.find("Content-Disposition: form-data; name=\"image\"; filename=\"clipboard.png\"\r\nContent-Type: image/png"),
            std::string::npos);
  // The first bytes of a PNG file, sent raw and not as base64. The escape ends before P, which is
  // no hexadecimal digit.
  EXPECT_NE(req.find("\x89PNG"), std::string::npos);
}

TEST_F(OnlineFallback, UnreachableServiceIsTheClientsText) {
  ::testing::internal::CaptureStderr();
  // No test server is started on this port, so the request fails before any HTTP reply. The
  // client's text differs between systems, and only the marker before it is checked.
  auto fen = recognize_board_image(*folder.state(), solid_image(4, 4, 0), OnlineService{"http://127.0.0.1:1", 2, 5});
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(fen);
  EXPECT_NE(fen.error().find("；在线识别失败："), std::string::npos);
  // The fixture's own server stays untouched, so the address given to the call is the one that was
  // used.
  EXPECT_EQ(server.total_hits(), 0);
}

// Gives back whatever picture the test has set, or none. The text methods are stubs that hold
// nothing and accept nothing.
class FakeClipboard final : public Clipboard {
 public:
  std::optional<ClipboardPicture> picture;
  std::optional<std::string> read_text() override { return std::nullopt; }
  bool write_text(const std::string&) override { return false; }
  std::optional<ClipboardPicture> read_picture() override { return picture; }
};

TEST(ClipboardPicture, FilesFirstThenThePicture) {
  auto dir = testing::fresh_test_dir("recognition", "clipboard");
  auto png = encode_png(solid_image(7, 5, 33));
  ASSERT_TRUE(png);
  testing::write_bytes(dir / "board.png", *png);
  testing::write_bytes(dir / "notes.txt", {'a', 'b'});
  FakeClipboard cb;
  ClipboardPicture bitmap;
  bitmap.width = 2;
  bitmap.height = 2;
  // 2 × 2 pixels of 4 bytes each make 16 bytes.
  bitmap.rgba.assign(16, 255);

  cb.picture = bitmap;
  cb.picture->files = {(dir / "notes.txt").string(), (dir / "board.png").string()};
  auto r = clipboard_image(&cb);  // only the first file counts, even with a bitmap present
  ASSERT_FALSE(r);
  // A first file that is no picture ends the search: neither the PNG named second nor the bitmap
  // is tried in its place.
  EXPECT_EQ(r.error(), "无法解析图像文件: 不支持的图像格式（可读取 PNG、JPEG、WebP、GIF）");

  cb.picture->files = {(dir / "board.png").string(), (dir / "notes.txt").string()};
  r = clipboard_image(&cb);
  ASSERT_TRUE(r) << r.error();
  // 7 is the width of board.png; the bitmap that is also set is 2 wide.
  EXPECT_EQ(r->width, 7u);

  cb.picture->files = {(dir / "gone.png").string()};
  r = clipboard_image(&cb);
  ASSERT_FALSE(r);
  // A file that cannot be read gives another text than one that is read but is no picture.
  EXPECT_EQ(r.error().rfind("读取文件失败: ", 0), 0u) << r.error();

  cb.picture = bitmap;
  r = clipboard_image(&cb);
  ASSERT_TRUE(r);
  // Raw clipboard pixels keep their alpha channel.
  EXPECT_EQ(r->channels, 4);
  // One byte short of the 16 that 2 × 2 RGBA needs. The size has to be checked before the pixels
  // are used, or reading them would run past the end.
  cb.picture->rgba.resize(15);
  r = clipboard_image(&cb);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create image from clipboard data");

  cb.picture = ClipboardPicture{};
  // Neither files nor raw pixels are set now, so the encoded bytes are decoded, and the size comes
  // from them.
  cb.picture->encoded = *png;
  r = clipboard_image(&cb);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->height, 5u);

  cb.picture.reset();
  r = clipboard_image(&cb);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "粘贴板中没有图片，请检查！");
  // No clipboard at all is treated like one without a picture.
  EXPECT_EQ(clipboard_image(nullptr).error(), "粘贴板中没有图片，请检查！");
}


// Layout scores of a placement: `sure` for each point's letter, 0 for every other class, and
// any extra (point, letter, score) given on top.
struct Extra {
  // Points count from 0 at the top left, nine to a row, so point 83 = 9 × 9 + 2 is the third
  // column of the bottom row.
  int point;
  char32_t letter;
  float score;
};
// Builds the flat 90 × 16 table that classify_cells and plausible_reading take. Class c of point p
// lies at 16 × p + c, so the scores of point 83 start at 1328.
std::vector<float> layout_scores(const std::string& placement, float sure, std::initializer_list<Extra> extra = {}) {
  std::vector<float> s(90 * 16, 0.0f);
  // The letter must be one of kLayoutClasses; for another, find gives the length of the list,
  // which is no class.
  const auto index_of = [](char32_t ch) {
    return static_cast<int>(std::find(std::begin(kLayoutClasses), std::end(kLayoutClasses), ch) - std::begin(kLayoutClasses));
  };
  int point = 0;
  for (char ch : placement) {
    if (ch == '/') continue;
    if (ch >= '1' && ch <= '9') {
      // A digit stands for that many empty points, and empty is class 0, so only the first score
      // of each point is set.
      for (int k = 0; k < ch - '0'; ++k) s[static_cast<std::size_t>(16 * point++)] = sure;
      continue;
    }
    s[static_cast<std::size_t>(16 * point++ + index_of(static_cast<char32_t>(ch)))] = sure;
  }
  // Nine points in each of ten rows; a placement with a miscounted row is caught here.
  EXPECT_EQ(point, 90) << placement;
  // Written last, so an extra replaces a score already set for the same point and letter and
  // otherwise stands beside the read one.
  for (const auto& e : extra) s[static_cast<std::size_t>(16 * e.point + index_of(e.letter))] = e.score;
  return s;
}

// Drops the side to move, which the scores say nothing about.
std::string placement_of(const records::Board& b) {
  const std::string fen = records::board_to_fen(b);
  return fen.substr(0, fen.find(' '));
}

// Each row gives the best class of each point at score 5.0 and adds lower-scored alternatives. In
// the first row the elephant at 4.2 is only 0.8 behind the cannon, and taking it brings three
// cannons down to two.
TEST(PlausibleReading, DoubtfulPointsTakeTheLikeliestClassesThatMakeAPosition) {
  const std::string start = "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR";
  struct Case {
    const char* what;
    std::string read;  // the best class of each point
    std::initializer_list<Extra> doubts;
    // Empty when no allowed change makes a possible position; the caller then keeps the reading as
    // it was.
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      // point 83 is red's left elephant (bottom row, third column): read as a cannon, an
      // elephant nearly as likely; a cannon would make three
      {"an elephant read as a third cannon", "rnbakabnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNCAKABNR",
       {{83, U'B', 4.2f}}, start},
      // a black soldier read behind its first points (picture row 2), the point nearly as
      // likely empty
      {"a soldier that cannot stand there", "rnbakabnr/9/pc5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR",
       {{18, U'.', 3.0f}}, start},
      {"a missing king found among the doubts", "rnba1abnr/9/1c5c1/p1p1p1p1p/9/9/P1P1P1P1P/1C5C1/9/RNBAKABNR",
       {{4, U'k', 2.5f}}, start},
      // the same third chariot without a doubt: a confident reading is not changed
      {"a confident implausible reading", "rnbakabnr/9/1c5c1/p1p1p1p1p/9/4R4/P1P1P1P1P/1C5C1/9/RNBAKABNR", {},
       std::nullopt},
      // facing kings are outside what the rules per point can mend
      {"facing kings", "4k4/9/9/9/9/9/9/9/9/4K4", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto scores = layout_scores(c.read, 5.0f, c.doubts);
    RecognizedGrid read;
    classify_cells(scores.data(), read);
    // The board must be built from the cells after classify_cells has filled them, as the position
    // check looks only at the board.
    read.board = grid_to_board(read.cells);
    // Any value will do; it is there to show that the mended grid keeps it.
    read.corner_score = 0.5f;
    // The check answers with the fault it found, so true means implausible. Each row has to start
    // from a bad reading, or there would be nothing to mend.
    ASSERT_TRUE(check_recognized_position(read.board)) << c.what;
    const auto fixed = plausible_reading(scores.data(), read);
    ASSERT_EQ(fixed.has_value(), c.answer.has_value()) << c.what;
    if (!fixed) continue;
    EXPECT_EQ(placement_of(fixed->board), *c.answer) << c.what;
    EXPECT_EQ(fixed->scores, read.scores) << c.what;  // the points' scores as read
    EXPECT_EQ(fixed->corner_score, 0.5f) << c.what;
  }
  // A plausible reading is its own best.
  const auto scores = layout_scores(start, 5.0f, {{83, U'C', 4.9f}});
  RecognizedGrid read;
  classify_cells(scores.data(), read);
  read.board = grid_to_board(read.cells);
  const auto same = plausible_reading(scores.data(), read);
  ASSERT_TRUE(same);
  // The elephant on point 83 leads the cannon by only 0.1, 5.0 against 4.9, yet a near tie is no
  // reason to change a reading that already makes a position.
  EXPECT_EQ(placement_of(same->board), start);
}

TEST(MinCostAssignment, MatchesEveryPermutationOnSmallMatrices) {
  // A fixed seed gives the same matrices in each run, so a reported trial number can be looked at
  // again.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> value(0, 20);
  for (int trial = 0; trial < 200; ++trial) {
    // Rows never exceed columns, so each row can have a column of its own. Trial 11 gives the
    // largest size, 4 × 6, with 720 column orders to try.
    const std::size_t rows = 1 + trial % 4, cols = rows + trial % 3;
    std::vector<double> cost(rows * cols);
    for (auto& c : cost) c = value(rng);  // small integers: many ties
    const auto pick = min_cost_assignment(cost, rows, cols);
    ASSERT_EQ(pick.size(), rows);
    double got = 0;
    std::vector<bool> taken(cols, false);
    for (std::size_t i = 0; i < rows; ++i) {
      ASSERT_LT(pick[i], cols);
      // A cheap total could hide one column used twice, so that is checked apart from the cost.
      ASSERT_FALSE(taken[pick[i]]) << "column given twice, trial " << trial;
      taken[pick[i]] = true;
      got += cost[i * cols + pick[i]];
    }
    // every injective choice of columns
    std::vector<std::size_t> perm(cols);
    // next_permutation visits every order only when it starts from the sorted one.
    std::iota(perm.begin(), perm.end(), 0);
    double best = std::numeric_limits<double>::infinity();
    do {
      double sum = 0;
      // Only the first rows entries of an order are used. With spare columns the same choice comes
      // up several times, which costs time but does not change the minimum.
      for (std::size_t i = 0; i < rows; ++i) sum += cost[i * cols + perm[i]];
      best = std::min(best, sum);
    } while (std::next_permutation(perm.begin(), perm.end()));
    // Costs are compared, not columns, because ties allow several best choices. Exact equality
    // holds for these doubles: they are sums of whole numbers up to 80.
    EXPECT_EQ(got, best) << "trial " << trial;
  }
}

}  // namespace
}  // namespace zentho::recognition
