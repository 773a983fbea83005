// CBR records from outside.
#include <cstddef>
#include <cstdint>

#include "records/file_cbr.h"

// Parses the bytes as one CBR record; if its move tree converts, a game is built from the header
// and those moves.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zentho::records;
  auto game = parse_cbr_bytes(ByteSpan(data, size));
  if (!game) return 0;
  auto moves = tree_to_moves(game->tree, true);
  if (moves.ok()) (void)chess_info_from_header(game->header, std::move(*moves));
  return 0;
}
