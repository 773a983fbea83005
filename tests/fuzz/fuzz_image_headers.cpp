// Board and piece images from outside (imports, a downloaded catalogue): the decode check over
// every format, the size read for the calibration and the calibration texts. Run with a
// malloc limit (tools/fuzz.sh gives one) so that an allocation sized by what a header declares
// rather than by the bytes there are is a failure.
#include <cstddef>
#include <cstdint>
#include <span>

#include "skins/board_config.h"
#include "skins/skin_images.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zentho::skins;
  std::span<const std::uint8_t> image(data, size);
  (void)check_image_decodes(image);
  for (const char* name : {"x.png", "x.jpg", "x.webp"}) (void)image_pixel_size(name, image);
  (void)read_image_description_bytes(image);
  return 0;
}
