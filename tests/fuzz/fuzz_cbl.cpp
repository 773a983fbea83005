// CBL libraries from outside: the container (stored or zlib), both library forms and every
// game of an opened library.
#include <cstddef>
#include <cstdint>

#include "records/file_cbl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zentho::records;
  ByteSpan in(data, size);
  auto container = parse_cbl_container(in);
  if (container.kind == CblContainer::Kind::Invalid) return 0;
  ByteSpan bytes = container.kind == CblContainer::Kind::Unpacked ? ByteSpan(container.unpacked) : in;
  auto lib = build_cbl_library(bytes);
  if (!lib) return 0;
  for (const auto& g : lib->games) {
    (void)parsed_game_title(g);
    if (auto parsed = load_cbl_entry_game(bytes, g)) (void)parsed_game_to_chess_info(*parsed);
  }
  return 0;
}
