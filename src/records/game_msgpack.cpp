/*
 * Encodes games as MessagePack by appending to one byte buffer. The writer's methods each emit a
 * value with its length or type prefix, and the functions for moves and games call them in a fixed
 * order. No field names are written, so a reader knows a value only by its place, and changing the
 * order or number of calls changes the format. Sizes are estimated first, to keep the buffer from
 * growing again and again.
 */
#include "records/game_msgpack.h"

namespace zentho::records {

namespace {

inline void put_be16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void put_be32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Upper bound of the bytes a text takes, for reserving.
inline std::size_t str_size(std::string_view s) { return s.size() + 5; }

// The leading 1 is the array header of a move and the trailing 5 the largest array header that
// next can need; nil fits in it too.
std::size_t move_size(const Move& m) {
  std::size_t n = 1 + str_size(m.id) + str_size(m.from) + str_size(m.to) + str_size(m.piece) +
                  str_size(m.notation) + str_size(m.note) + str_size(m.fen) + 5;
  for (const auto& id : next_ids(m)) n += str_size(id);
  return n;
}

std::size_t game_size(const ChessInfo& g) {
  // The 3 covers the header of a 22-field array, which is past the one-byte limit of 15, and the 5
  // the largest header of the move list. An estimate that is too low would cost only a
  // reallocation.
  std::size_t n = 3 + 5 + 2 + str_size(g.title) + str_size(g.ecco) + str_size(g.chess_nature) +
                  str_size(g.author) + str_size(g.result) + str_size(g.red_player) +
                  str_size(g.black_player) + str_size(g.red_team) + str_size(g.black_team) +
                  str_size(g.red_time) + str_size(g.black_time) + str_size(g.event) +
                  str_size(g.site) + str_size(g.category) + str_size(g.date) + str_size(g.round) +
                  str_size(g.table) + str_size(g.referee) + str_size(g.time_control) +
                  str_size(g.recorder);
  for (const auto& m : g.moves) n += move_size(m);
  return n;
}

}  // namespace

// Writes only the header, so the caller must follow it with exactly count values. A count of 8
// gives the single byte 0x98, and 22 gives dc 00 16.
void MsgpackWriter::array_header(std::size_t count) {
  if (count <= 15) {
    out_.push_back(static_cast<std::uint8_t>(0x90 | count));
  } else if (count <= 0xffff) {
    out_.push_back(0xdc);
    put_be16(out_, static_cast<std::uint16_t>(count));
  } else {
    out_.push_back(0xdd);
    put_be32(out_, static_cast<std::uint32_t>(count));
  }
}

// The length is counted in bytes, not characters: 12 bytes of text start with 0xac, 40 bytes with
// d9 28.
void MsgpackWriter::str(std::string_view text) {
  std::size_t n = text.size();
  if (n <= 31) {
    out_.push_back(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    out_.push_back(0xd9);
    out_.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    out_.push_back(0xda);
    put_be16(out_, static_cast<std::uint16_t>(n));
  } else {
    out_.push_back(0xdb);
    put_be32(out_, static_cast<std::uint32_t>(n));
  }
  out_.insert(out_.end(), text.begin(), text.end());
}

// The smallest form that holds the value is chosen, so 127 is one byte, 200 is cc c8 and 300 is cd
// 01 2c.
void MsgpackWriter::uint(std::uint64_t v) {
  if (v < 128) {
    out_.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 0xff) {
    out_.push_back(0xcc);
    out_.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 0xffff) {
    out_.push_back(0xcd);
    put_be16(out_, static_cast<std::uint16_t>(v));
  } else if (v <= 0xffffffffULL) {
    out_.push_back(0xce);
    put_be32(out_, static_cast<std::uint32_t>(v));
  } else {
    out_.push_back(0xcf);
    // The high half goes first, which keeps all eight bytes in big-endian order.
    put_be32(out_, static_cast<std::uint32_t>(v >> 32));
    put_be32(out_, static_cast<std::uint32_t>(v));
  }
}

void MsgpackWriter::nil() { out_.push_back(0xc0); }

void MsgpackWriter::boolean(bool value) { out_.push_back(value ? 0xc3 : 0xc2); }

void move_to_msgpack(const Move& m, MsgpackWriter& w) {
  w.array_header(kMoveFieldCount);
  w.str(m.id);
  w.str(m.from);
  w.str(m.to);
  w.str(m.piece);
  w.str(m.notation);
  w.str(m.note);
  w.str(m.fen);
  // A missing next still takes its place as nil, which keeps the field count right. A list is
  // written as an array even when it is empty or holds one id.
  if (!m.next) {
    w.nil();
  } else if (const auto* one = std::get_if<std::string>(&*m.next)) {
    w.str(*one);
  } else {
    const auto& list = std::get<std::vector<std::string>>(*m.next);
    w.array_header(list.size());
    for (const auto& id : list) w.str(id);
  }
}

// Writes 20 values; with the title and the move list before them they make up the 22 fields, so
// both must already be written.
void chess_info_tail_to_msgpack(const ChessInfo& g, MsgpackWriter& w) {
  w.str(g.ecco);
  w.str(g.chess_nature);
  w.str(g.author);
  w.str(g.result);
  w.str(g.red_player);
  w.str(g.black_player);
  w.str(g.red_team);
  w.str(g.black_team);
  w.str(g.red_time);
  w.str(g.black_time);
  w.str(g.event);
  w.str(g.site);
  w.str(g.category);
  w.str(g.date);
  w.str(g.round);
  w.str(g.table);
  w.str(g.referee);
  w.str(g.time_control);
  w.str(g.recorder);
  w.uint(g.position);
}

void chess_info_to_msgpack(const ChessInfo& g, MsgpackWriter& w) {
  // The estimate is added to the present size, because the buffer may already hold earlier output.
  w.buffer().reserve(w.buffer().size() + game_size(g));
  w.array_header(kChessInfoFieldCount);
  w.str(g.title);
  w.array_header(g.moves.size());
  for (const auto& m : g.moves) move_to_msgpack(m, w);
  chess_info_tail_to_msgpack(g, w);
}

Bytes chess_info_to_msgpack(const ChessInfo& info) {
  Bytes out;
  MsgpackWriter w(out);
  chess_info_to_msgpack(info, w);
  return out;
}

Bytes games_to_msgpack(const std::vector<ChessInfo>& games) {
  Bytes out;
  // Five bytes are the largest array header. Reserving for all games at once spares a reallocation
  // for each game.
  std::size_t total = 5;
  for (const auto& g : games) total += game_size(g);
  out.reserve(total);
  MsgpackWriter w(out);
  w.array_header(games.size());
  for (const auto& g : games) chess_info_to_msgpack(g, w);
  return out;
}

Bytes serialize_game_record(const ChessInfo& info) { return chess_info_to_msgpack(info); }

}  // namespace zentho::records
