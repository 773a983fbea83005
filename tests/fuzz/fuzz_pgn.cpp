// PGN reader and writer on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/file_pgn.h"

// Parses the input as PGN, then writes an accepted game and parses that output again, so the
// reader also meets the writer's text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto game = zentho::records::parse_pgn_text(text);
  if (game) {
    auto again = zentho::records::write_pgn_text(*game);
    if (again) (void)zentho::records::parse_pgn_text(*again);
  }
  return 0;
}
