// DhtmlXQ reader and writer on arbitrary text, also as a page holding records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/file_ubb.h"
#include "records/game_msgpack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto game = zentho::records::parse_ubb_text(text)) {
    std::string again = zentho::records::write_ubb_text(*game);
    (void)zentho::records::parse_ubb_text(again);
  }
  // The answer written from the reader's draft is the answer of the game made from it.
  if (auto draft = zentho::records::read_ubb_draft(text)) {
    zentho::records::Bytes from_draft, from_game;
    zentho::records::MsgpackWriter a(from_draft), b(from_game);
    zentho::records::draft_to_msgpack(*draft, a);
    zentho::records::chess_info_to_msgpack(draft->to_chess_info(), b);
    if (from_draft != from_game) __builtin_trap();
  }
  for (std::string_view block : zentho::records::find_dhtmlxq_blocks(text))
    (void)zentho::records::parse_ubb_text(zentho::records::dhtmlxq_from_html(block));
  return 0;
}
