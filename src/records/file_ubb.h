#pragma once
// DhtmlXQ (UBB) game text: the tag form that xiangqi websites and other programs exchange,
// also the content of .dxq files. The reader builds the whole move tree (main line,
// variations, notes); the writer produces text the reader takes back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/chess_info.h"
#include "records/game_draft.h"

namespace zentho::records {

// Texts above this size, or holding more moves than this, are not read (the largest records
// seen are a few hundred KiB with about 100,000 moves).
inline constexpr std::size_t kMaxUbbTextBytes = 32u << 20;
inline constexpr std::size_t kMaxUbbMoves = 1'000'000;

// Tag name -> value, one entry per name (a later tag replaces the value of an earlier one),
// iterated in the order in which the names first appeared. Names and values are views into
// the text they were read from, which must outlive the tags.
class DhtmlxqTags {
 public:
  void set(std::string_view name, std::string_view value);
  const std::string_view* find(std::string_view name) const;
  // The value, or the empty text when the tag is missing.
  std::string_view get(std::string_view name) const;
  const std::vector<std::pair<std::string_view, std::string_view>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  void grow();

  std::vector<std::pair<std::string_view, std::string_view>> entries_;
  // Open addressing: entry number + 1 in each used slot, 0 in a free one; a power of two at
  // least twice the entries (a record has a few dozen tags, the largest a few thousand).
  std::vector<std::uint32_t> slots_;
};

// The game of a DhtmlXQ text or of a bare digit move list; nothing when the text is not
// DhtmlXQ (empty, no tag, a malformed move list or start position).
std::optional<ChessInfo> parse_ubb_text(std::string_view text);
// The same game in the readers' compact form (what parse_ubb_text makes its game from).
std::optional<GameDraft> read_ubb_draft(std::string_view text);

// The tags of a DhtmlXQ text (every "[name]value[/name]" of every tag line), as views into it.
DhtmlxqTags read_dhtmlxq_tags(std::string_view text);

// The move tree from the start position, move list, variation and comment tags.
std::vector<Move> dhtmlxq_tags_to_moves(const DhtmlxqTags& tags);

// The DhtmlXQ records of a text that holds them among other text (a saved web page, a forum
// post): every "[DhtmlXQ]…[/DhtmlXQ]" block (also "[DhtmlXQiFrame]…[/DhtmlXQiFrame]"), in
// order. A block whose closing tag is missing runs to the end of the text.
std::vector<std::string_view> find_dhtmlxq_blocks(std::string_view text);

// A block as it stands in the HTML of a page: every HTML tag becomes a line break (so "<br>"
// and "<div>" separate tag lines) and character references (&amp; &lt; &gt; &quot; &apos;
// &nbsp; and numeric ones) are decoded.
std::string dhtmlxq_from_html(std::string_view block);

// The game as DhtmlXQ text; never fails.
std::string write_ubb_text(const ChessInfo& info);
// The refusal of a game whose start position the binit tag cannot hold (more pieces of a kind
// than its slots, piece_slot_refusal); nothing when write_ubb_text keeps every piece.
std::optional<std::string> ubb_position_refusal(const ChessInfo& info);

}  // namespace zentho::records
