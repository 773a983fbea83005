/*
 * Prepares the inputs of the recognition tests: model folders, plain images, GIFs and a filled
 * clipboard. Models are copied from the source tree into a test's own folder, and digests are
 * taken from those copies. GIFs are encoded by giflib through a callback that appends to a vector,
 * so they stay in memory until written out. The clipboard belongs to an xclip child process,
 * started and awaited by a constructor and ended by the matching destructor.
 */
#include "recognition_fixtures.h"

#include "support/run_process.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <gif_lib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program. The xclip child is given this environment, and
// with it DISPLAY.
extern char** environ;

namespace zentho::testing {

namespace fs = std::filesystem;

fs::path test_model(const std::string& name) {
  return fs::path(ZENTHO_SOURCE_DIR) / "tests/recognition/data/models" / (name + ".onnx");
}

ModelFolder make_model_folder(const std::string& name, const std::string& pose, const std::string& layout,
                              const std::string& yolo) {
  ModelFolder f;
  f.dir = fresh_test_dir("recognition", name) / "onnx";
  fs::create_directories(f.dir);
  const std::pair<const char*, const std::string*> files[] = {
      {recognition::kPoseModelFile, &pose}, {recognition::kLayoutModelFile, &layout}, {recognition::kYoloModelFile, &yolo}};
  for (auto [target, source] : files) {
    if (source->empty()) continue;
    fs::copy_file(test_model(*source), f.dir / target);
    std::string bytes = read_file_bytes(f.dir / target);
    // Hashed from the copy just made and keyed by the name the program uses, so table and folder
    // agree whichever test model was chosen.
    f.digests[target] = {recognition::sha256_hex(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))};
  }
  return f;
}

recognition::Image solid_image(std::uint32_t w, std::uint32_t h, std::uint8_t value, int channels) {
  recognition::Image img;
  img.width = w;
  img.height = h;
  img.channels = channels;
  img.pixels.assign(static_cast<std::size_t>(w) * h * static_cast<std::size_t>(channels), value);
  // The value fills only the colour samples and alpha stays opaque: value 40 with four channels
  // gives 40, 40, 40, 255.
  if (channels == 4)
    for (std::size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = 255;
  return img;
}

namespace {

// giflib's write callback: UserData is the vector handed to EGifOpen, and returning less than n
// would count as a failed write.
int write_vec(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

}  // namespace

std::vector<std::uint8_t> gif_bytes(std::uint32_t w, std::uint32_t h, const std::vector<int>& shades) {
  std::vector<std::uint8_t> out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, write_vec, &err);
  if (!gif) throw std::runtime_error("EGifOpen");
  GifColorType colours[2] = {{0, 0, 0}, {255, 255, 255}};
  ColorMapObject* map = GifMakeMapObject(2, colours);
  // Must come before the screen descriptor, since that call writes the version header.
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, static_cast<int>(w), static_cast<int>(h), 1, 0, map);
  std::vector<GifPixelType> line(w);
  for (int shade : shades) {
    EGifPutImageDesc(gif, 0, 0, static_cast<int>(w), static_cast<int>(h), false, nullptr);
    // Pixels are palette indices, not grey levels: shades 0, 255, 0 become 0, 1, 0.
    std::fill(line.begin(), line.end(), shade ? 1 : 0);
    for (std::uint32_t y = 0; y < h; ++y) EGifPutLine(gif, line.data(), static_cast<int>(w));
  }
  // Closing writes the trailer byte, so the vector is a complete GIF only after this. giflib keeps
  // its own copy of the colour map, hence the separate free.
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

ClipboardOwner::ClipboardOwner(const std::string& type, const fs::path& data) {
  // With -quiet xclip stays in the foreground; otherwise it would fork away and the stored pid
  // would name a process that has already exited.
  std::vector<std::string> args = {"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-t", type, "-i", data.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, "/usr/bin/xclip", &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  pid_ = pid;
  // Owned once xclip answers: its TARGETS list names the type.
  ProcessResult r;
  // Up to 100 tries with 50 ms between them, so about 5 seconds of waiting plus the queries
  // themselves.
  for (int i = 0; i < 100; ++i) {
    r = run_process({"/usr/bin/xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"}, "", 5);
    if (r.out.find(type) != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "xclip did not take the clipboard: " << r.status << " " << r.out << r.err;
}

ClipboardOwner::~ClipboardOwner() {
  // A pid of -1 passed to kill would signal every process the user may signal, so only a real
  // child is ended and then reaped.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void install_e2e_models(const fs::path& resource_dir) {
  fs::create_directories(resource_dir / "resources/onnx");
  for (const char* m : {"pose.onnx", "layout_recognition.onnx", "yolov11.onnx"})
    fs::copy_file(fs::path(ZENTHO_SOURCE_DIR) / "tests/recognition/data/e2e" / m, resource_dir / "resources/onnx" / m,
                  fs::copy_options::overwrite_existing);
}

}  // namespace zentho::testing
