// XQF files from outside: header, descrambling, the record walk and both conversions, then
// writing the game back.
#include <cstddef>
#include <cstdint>

#include "records/file_xqf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zentho::records;
  auto game = parse_xqf_bytes(ByteSpan(data, size));
  if (!game.ok()) return 0;
  (void)tree_to_moves(game->tree, false);
  auto moves = tree_to_moves(game->tree, true);
  if (moves.ok()) {
    auto info = chess_info_from_xqf(game->header, std::move(*moves));
    (void)chess_info_to_xqf_bytes(info);
  }
  return 0;
}
