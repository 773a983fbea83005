#pragma once
// Small board images made and decoded with the image libraries themselves.
#include <cstdint>
#include <optional>
#include <vector>

namespace zentho::testing {

using Bytes = std::vector<std::uint8_t>;

struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

Bytes make_png(int w, int h);
Bytes make_jpeg(int w, int h);
Bytes make_webp_lossy(int w, int h);     // simple format, "VP8 "
Bytes make_webp_lossless(int w, int h);  // simple format, "VP8L", with alpha

std::optional<Decoded> decode_png(const Bytes& b);
std::optional<Decoded> decode_jpeg(const Bytes& b);
std::optional<Decoded> decode_webp(const Bytes& b);

}  // namespace zentho::testing
