#pragma once
// The recognition runtime: the model folder, the two model sets created once each (pose with
// layout; the detector) behind their own mutexes, the stored error text of a failed creation,
// and the warm-up that creates both a few seconds after start.
//
// Models run on OpenCV's DNN module. Each file is read whole, its SHA-256 compared with the
// table made at build time from the committed models, and only then handed to the importer,
// so the bytes checked are the bytes loaded.

#include "common/result.h"

#include <opencv2/dnn.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace zentho::recognition {

// Model file name → the accepted SHA-256 digests (64 lower-case hexadecimal digits each).
using ModelDigests = std::map<std::string, std::vector<std::string>>;
// The table of the models in resources/onnx, generated at build time (builds with
// ZENTHO_RECOGNITION_TEST_MODELS also list the fixed-output models the end-to-end tests use).
const ModelDigests& bundled_model_digests();

std::string sha256_hex(std::span<const std::uint8_t> bytes);

// One loaded network with its graph outputs in the model's own order.
struct OnnxModel {
  cv::dnn::Net net;
  std::vector<std::string> outputs;
};

// A model set under its mutex. A holder that ends by an exception poisons it: every later
// use answers kPoisonedText until the program starts again.
template <class T>
struct GuardedModels {
  std::mutex mu;
  bool poisoned = false;
  T models;
};

inline constexpr const char* kPoisonedText = "poisoned lock: another task failed inside";

// Holds a set's mutex; an exception leaving the holder's scope poisons the set.
template <class T>
class ModelsLock {
 public:
  explicit ModelsLock(GuardedModels<T>& g) : g_(g), lock_(g.mu), exceptions_(std::uncaught_exceptions()) {}
  ~ModelsLock() {
    if (std::uncaught_exceptions() > exceptions_) g_.poisoned = true;
  }
  bool poisoned() const { return g_.poisoned; }
  T& models() { return g_.models; }

 private:
  GuardedModels<T>& g_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

struct PoseLayoutModels {
  OnnxModel pose;
  OnnxModel layout;
};
struct YoloModel {
  OnnxModel detector;
};

inline constexpr const char* kPoseModelFile = "pose.onnx";
inline constexpr const char* kLayoutModelFile = "layout_recognition.onnx";
inline constexpr const char* kYoloModelFile = "yolov11.onnx";

// Largest model file read.
inline constexpr std::uint64_t kMaxModelBytes = 256ull << 20;

// A model set created at most once: the set, or the text of the failed creation.
template <class T>
struct ModelSlot {
  std::once_flag once;
  std::unique_ptr<GuardedModels<T>> ready;
  std::string error;
};

class RecognizerState {
 public:
  explicit RecognizerState(std::filesystem::path model_folder, ModelDigests digests = bundled_model_digests());

  // Each creates its set on first use (others wait for it) and then always answers the same
  // set, or a copy of the text stored when creating it failed.
  Result<GuardedModels<PoseLayoutModels>*> pose_layout();
  Result<GuardedModels<YoloModel>*> yolo();

  const std::filesystem::path& model_folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  ModelDigests digests_;
  ModelSlot<PoseLayoutModels> pose_layout_;
  ModelSlot<YoloModel> yolo_;
};

inline Result<GuardedModels<PoseLayoutModels>*> get_pose_layout_models(RecognizerState& s) { return s.pose_layout(); }
inline Result<GuardedModels<YoloModel>*> get_yolo_model(RecognizerState& s) { return s.yolo(); }

// The model folder made canonical ("识别资源目录不可用：{}"), the DNN module set to one
// thread per inference; done once per process, the outcome stored.
Status ensure_recognition_runtime();

// Loads one model of `folder`: missing, unreadable, not in the table or different from it,
// or refused by the importer; the error is the cause only (the caller adds its context).
Result<OnnxModel> load_onnx_model(const std::filesystem::path& folder, const std::string& file,
                                  const ModelDigests& digests);

// The warm-up thread's body: waits `delay`, then creates both sets; outcomes stay in the slots.
void warm_up_recognizer(std::shared_ptr<RecognizerState> state, std::chrono::milliseconds delay);

// Shape as "[1, 4, 512]".
std::string shape_text(const cv::Mat& m);

}  // namespace zentho::recognition
