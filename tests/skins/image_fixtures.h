#pragma once
// Small board images made and decoded with the image libraries themselves.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace zentho::testing {

using Bytes = std::vector<std::uint8_t>;

struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

Bytes make_png(int w, int h);
// `rgba` holds w × h pixels, four bytes each.
Bytes encode_png(int w, int h, const std::vector<std::uint8_t>& rgba);
Bytes make_jpeg(int w, int h);
Bytes make_webp_lossy(int w, int h);     // simple format, "VP8 "
Bytes make_webp_lossless(int w, int h);  // simple format, "VP8L", with alpha

std::optional<Decoded> decode_png(const Bytes& b);
std::optional<Decoded> decode_jpeg(const Bytes& b);
std::optional<Decoded> decode_webp(const Bytes& b);

// A whole file's bytes (empty when it cannot be read).
inline Bytes file_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The names in a folder, sorted.
inline std::vector<std::string> sorted_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zentho::testing
