// Pictures from the clipboard, copied files and GIF animations: decode_image, then every frame
// of the bytes as a GIF. Sizes stay small so that the size checks, not memory, end large claims.
#include <cstddef>
#include <cstdint>
#include <span>

#include "recognition/gif_frames.h"
#include "recognition/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  (void)zentho::recognition::decode_image(bytes, 64u << 20);
  auto reader = zentho::recognition::GifFrameReader::open(bytes, 16u << 20);
  if (!reader) return 0;
  for (int i = 0; i < 512; ++i) {
    auto more = reader->next();
    if (!more || !*more) break;
  }
  return 0;
}
