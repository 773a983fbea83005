#pragma once
// Fixtures of the recognition tests: model folders made of the tiny committed models, GIFs
// and PNGs written on the spot, the clipboard owned by xclip.

#include "recognition/image.h"
#include "recognition/model_runtime.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zentho::testing {

// tests/recognition/data/models/<name>.onnx
std::filesystem::path test_model(const std::string& name);

// A model folder holding the given test models under the program's names ("" leaves a
// model out); the digest table of exactly these files.
struct ModelFolder {
  std::filesystem::path dir;
  recognition::ModelDigests digests;
  std::shared_ptr<recognition::RecognizerState> state() const {
    return std::make_shared<recognition::RecognizerState>(dir, digests);
  }
};
ModelFolder make_model_folder(const std::string& name, const std::string& pose, const std::string& layout,
                              const std::string& yolo);

// An image of one colour.
recognition::Image solid_image(std::uint32_t w, std::uint32_t h, std::uint8_t value, int channels = 3);

// A GIF of `frames` full-canvas frames, frame i black or white by shades[i] (0 or 255).
std::vector<std::uint8_t> gif_bytes(std::uint32_t w, std::uint32_t h, const std::vector<int>& shades);
void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes);

// xclip owning the display's CLIPBOARD with the bytes of `data` as `type`, until destroyed.
class ClipboardOwner {
 public:
  ClipboardOwner(const std::string& type, const std::filesystem::path& data);
  ~ClipboardOwner();
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;

 private:
  int pid_ = -1;
};

// A resource folder whose resources/onnx holds the fixed-output models of data/e2e.
void install_e2e_models(const std::filesystem::path& resource_dir);

}  // namespace zentho::testing
