// JSON game records from the page: strict reading, then writing both forms back.
#include "common/json_text.h"
#include "records/chess_info.h"
#include "records/game_msgpack.h"
#include "records/move_tree.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As the command channel reads a page's text.
  auto value = zentho::read_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto info = zentho::records::chess_info_from_json(*value);
  if (!info) return 0;
  (void)zentho::records::chess_info_to_msgpack(*info);
  (void)zentho::records::chess_info_to_json(*info);
  zentho::records::MoveIndex index(info->moves);
  zentho::records::walk_move_tree(info->moves, index, [](const auto&) { return true; });
  (void)zentho::records::main_line(info->moves, index);
  return 0;
}
