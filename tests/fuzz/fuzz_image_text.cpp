// Board images from outside (a downloaded catalogue): the calibration texts found in them, and
// a calibration written into them and found again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "skins/image_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zentho::skins;
  std::span<const std::uint8_t> image(data, size);
  (void)collect_description_texts(image);
  const std::string text = R"({"width":900,"height":1000})";
  auto written = write_image_description(image, text);
  if (written.ok()) {
    // What was written must be found again, and a second write must change nothing.
    bool found = false;
    for (const auto& t : collect_description_texts(*written)) found = found || t == text;
    if (!found) std::abort();
    auto again = write_image_description(*written, text);
    if (!again.ok() || *again != *written) std::abort();
  }
  return 0;
}
