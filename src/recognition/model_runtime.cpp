/*
 * Loads the recognition networks from a model folder on first use and keeps them for the life of a
 * RecognizerState. A request goes through force_slot(), which resolves the folder, sets up OpenCV
 * and has load_into() fill a set of models; each file is read whole, compared with its accepted
 * digests and only then parsed. The outcome, models or error text, stays in the slot, so a failed
 * load is not tried again by later requests. The pose/layout pair and the detector have separate
 * slots and can fail independently.
 */
#include "recognition/model_runtime.h"

#include "recognition/image.h"

#include "common/runtime.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace zentho::recognition {

namespace fs = std::filesystem;

// Gives 64 lower-case digits, high half of each byte first: 0xa5 becomes "a5". load_onnx_model()
// compares the strings exactly, so the accepted digests have to be lower case too.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// A matrix with sizes 1, 3 and 640 gives "[1, 3, 640]"; one without dimensions gives "[]".
std::string shape_text(const cv::Mat& m) {
  std::string out = "[";
  for (int i = 0; i < m.dims; ++i) {
    if (i) out += ", ";
    out += std::to_string(m.size[i]);
  }
  return out + "]";
}

namespace {

// The names of a model's graph outputs, in order, read from the protocol-buffer text of the
// ModelProto (graph = field 7, GraphProto.output = field 12, ValueInfoProto.name = field 1).
struct Proto {
  // A cursor into bytes owned elsewhere. Parsing moves p towards end, so one object can be walked
  // once, while a copy moves independently.
  const std::uint8_t* p;
  const std::uint8_t* end;
  // Seven bits per byte, lowest group first, with the top bit meaning that more follow: ac 02
  // gives 44 + (2 << 7) = 300. Input that ends early, or still continues after ten bytes, gives
  // nullopt.
  std::optional<std::uint64_t> varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64 && p < end; shift += 7) {
      const std::uint8_t b = *p++;
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    return std::nullopt;
  }
  // Calls fn(field, bytes) for each length-delimited field; false on a malformed message.
  template <class F>
  bool fields(F&& fn) {
    while (p < end) {
      auto key = varint();
      if (!key) return false;
      // The key holds the wire type in its low three bits and the field number above them: 0x3a is
      // 58, so type 2 and field 7.
      const int wire = static_cast<int>(*key & 7);
      const std::uint64_t field = *key >> 3;
      if (wire == 0) {
        if (!varint()) return false;
      } else if (wire == 1) {
        if (end - p < 8) return false;
        p += 8;
      } else if (wire == 5) {
        if (end - p < 4) return false;
        p += 4;
      } else if (wire == 2) {
        auto len = varint();
        // The length is compared with what remains before it is added to p, so a huge value cannot
        // carry the pointer past the end.
        if (!len || *len > static_cast<std::uint64_t>(end - p)) return false;
        fn(field, Proto{p, p + *len});
        // The callback got its own cursor, so p moves over the field however much of it was read.
        p += *len;
      } else {
        return false;
      }
    }
    return true;
  }
};

// Three nested walks, one per message level. The names are copied into strings and do not depend
// on bytes afterwards. A malformed message ends its walk and the names found so far are kept; an
// empty list makes load_onnx_model() ask the network instead.
std::vector<std::string> graph_output_names(std::span<const std::uint8_t> bytes) {
  std::vector<std::string> names;
  Proto model{bytes.data(), bytes.data() + bytes.size()};
  model.fields([&](std::uint64_t f, Proto graph) {
    if (f != 7) return;
    graph.fields([&](std::uint64_t g, Proto value_info) {
      if (g != 12) return;
      value_info.fields([&](std::uint64_t v, Proto name) {
        if (v == 1) names.emplace_back(reinterpret_cast<const char*>(name.p), static_cast<std::size_t>(name.end - name.p));
      });
    });
  });
  return names;
}

// err is the bare description, while what() also carries the source location, so it serves only as
// a fallback.
std::string cv_error_text(const cv::Exception& e) { return e.err.empty() ? std::string(e.what()) : e.err; }

}  // namespace

Status ensure_recognition_runtime() {
  // The static initialiser runs once even when several threads arrive together. The thread count
  // is a setting of OpenCV for the whole process, not for one network.
  static const bool done = [] {
    cv::setNumThreads(1);  // one thread per inference, as the sessions were meant to run
    return true;
  }();
  (void)done;
  return ok_status();
}

Result<OnnxModel> load_onnx_model(const fs::path& folder, const std::string& file, const ModelDigests& digests) {
  const fs::path path = folder / file;
  std::error_code ec;
  if (!fs::exists(path, ec)) return Err{fmt::format("File at `{}` does not exist", path.string())};
  auto bytes = read_whole_file(path.string(), kMaxModelBytes);
  if (!bytes) return Err{fmt::format("无法读取 {}：{}", file, bytes.error())};
  auto expected = digests.find(file);
  // A file name without an entry is refused just like a digest that is not listed; one name may
  // have several accepted digests. The hash covers the same buffer that is parsed below, so a file
  // replaced on disk in between has no effect.
  if (expected == digests.end() ||
      std::find(expected->second.begin(), expected->second.end(), sha256_hex(*bytes)) == expected->second.end())
    return Err{fmt::format("{} 与随包模型不匹配，已停止加载", file)};
  OnnxModel model;
  // OpenCV reports parse failures by exception; they are turned into the error result here.
  try {
    model.net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    model.net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    model.net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  } catch (const cv::Exception& e) {
    return Err{cv_error_text(e)};
  }
  if (model.net.empty()) return Err{"模型为空"};
  model.outputs = graph_output_names(*bytes);
  if (model.outputs.empty()) model.outputs = model.net.getUnconnectedOutLayersNames();
  return model;
}

// Only stores the arguments: a wrong folder shows up at the first request for models, not here.
RecognizerState::RecognizerState(fs::path model_folder, ModelDigests digests)
    : folder_(std::move(model_folder)), digests_(std::move(digests)) {}

namespace {

// The folder as the runtime sees it; "识别资源目录不可用：{}" when it cannot be resolved.
Result<fs::path> canonical_folder(const fs::path& folder) {
  std::error_code ec;
  // canonical() resolves symbolic links and fails when the path does not exist.
  fs::path c = fs::canonical(folder, ec);
  if (ec) return Err{fmt::format("识别资源目录不可用：{} (os error {})", ec.message(), ec.value())};
  return c;
}

// Forces the slot: the folder, the runtime, then `load` filling the set's models (its error
// text is stored as it is).
template <class T, class Load>
Result<GuardedModels<T>*> force_slot(ModelSlot<T>& slot, const fs::path& folder, Load load) {
  // Callers arriving during the load wait here and then share its outcome. An early return still
  // counts as done, which makes a stored error final; an exception leaving the lambda would not,
  // and the next caller would try again.
  std::call_once(slot.once, [&] {
    auto dir = canonical_folder(folder);
    if (!dir) {
      slot.error = dir.error();
      return;
    }
    (void)ensure_recognition_runtime();
    // The set is built aside and moved into the slot only when complete. If the pose model loads
    // and the layout model fails, both are dropped.
    auto set = std::make_unique<GuardedModels<T>>();
    if (auto st = load(*dir, set->models); !st) {
      slot.error = st.error();
      return;
    }
    slot.ready = std::move(set);
  });
  if (!slot.ready) return Err{slot.error};
  // The slot keeps ownership, so the pointer is valid only as long as the state that holds the
  // slot.
  return slot.ready.get();
}

// "加载 <file> 失败: <cause>" around a failed model load.
Status load_into(OnnxModel& out, const fs::path& dir, const char* file, const ModelDigests& digests) {
  auto model = load_onnx_model(dir, file, digests);
  if (!model) return Err{fmt::format("加载 {} 失败: {}", file, model.error())};
  out = std::move(*model);
  return ok_status();
}

}  // namespace

Result<GuardedModels<PoseLayoutModels>*> RecognizerState::pose_layout() {
  return force_slot(pose_layout_, folder_, [this](const fs::path& dir, PoseLayoutModels& m) -> Status {
    // The layout model is not read when the pose model has failed, so the stored error names the
    // first file that went wrong.
    if (auto st = load_into(m.pose, dir, kPoseModelFile, digests_); !st) return st;
    return load_into(m.layout, dir, kLayoutModelFile, digests_);
  });
}

Result<GuardedModels<YoloModel>*> RecognizerState::yolo() {
  return force_slot(yolo_, folder_, [this](const fs::path& dir, YoloModel& m) -> Status {
    return load_into(m.detector, dir, kYoloModelFile, digests_);
  });
}

// Sleeps and loads on the calling thread, so it belongs on one that may block. Holding the
// shared_ptr by value keeps the state alive throughout. Results are ignored here because an error
// stays in its slot for the next request; if a request came during the delay, its outcome is
// simply found again.
void warm_up_recognizer(std::shared_ptr<RecognizerState> state, std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  if (!state) return;
  (void)state->pose_layout();
  (void)state->yolo();
  // What the model files' parse allocated and freed goes back to the system.
  release_free_memory();
}

}  // namespace zentho::recognition
