/*
 * Checks the MessagePack form of game records at three levels: the header bytes MsgpackWriter
 * picks, the fields of a move or game by position, and whole games alone or in lists. The expected
 * bytes are partly written out by hand and partly decoded with the msgpack library, so the writer
 * isn't tested against itself alone. One test also sends a game through JSON, the model and
 * MessagePack and back, which ties both formats to the same field order.
 */
#include "records/game_msgpack.h"

#include <gtest/gtest.h>
#include <msgpack.hpp>

#include <string>

namespace zentho::records {
namespace {

using Ids = std::vector<std::string>;

// The offset ends up behind the first complete object, so comparing it with the size catches
// surplus bytes. The handle owns the decoded objects and must outlive any reference to them.
msgpack::object_handle decode(const Bytes& b) {
  std::size_t off = 0;
  auto h = msgpack::unpack(reinterpret_cast<const char*>(b.data()), b.size(), off);
  EXPECT_EQ(off, b.size()) << "trailing bytes";
  return h;
}

std::string str_of(const msgpack::object& o) {
  EXPECT_EQ(o.type, msgpack::type::STR);
  return std::string(o.via.str.ptr, o.via.str.size);
}

// Most texts differ, so swapped fields show up. The moves cover each form of next: a list of two,
// a plain string, a list of one and none. The 300-character note and position 200 need longer
// headers than the short forms.
ChessInfo sample_game() {
  ChessInfo g = new_chess_info({
      Move{"root", "", "", "", "", "开局", "fen0", Next{Ids{"1.a", "1.b"}}},
      Move{"1.a", "7,7", "4,7", "wc", "炮二平五", std::string(300, 'n'), "fen1", Next{std::string("2.c")}},
      Move{"1.b", "1,9", "2,7", "wn", "马八进七", "", "fen2", Next{Ids{"2.c"}}},
      Move{"2.c", "7,0", "6,2", "bn", "马８进７", "", "fen3", std::nullopt},
  });
  g.ecco = "C04";
  g.chess_nature = "全局";
  g.author = "a";
  g.result = "1-0";
  g.red_player = "红";
  g.black_player = "黑";
  g.red_team = "rt";
  g.black_team = "bt";
  g.red_time = "1h";
  g.black_time = "2h";
  g.event = "ev";
  g.site = "si";
  g.category = "ca";
  g.date = "2024-01-02";
  g.round = "r";
  g.table = "t";
  g.referee = "re";
  g.time_control = "tc";
  g.recorder = "rec";
  g.position = 200;
  return g;
}

// MessagePack object -> JSON value (arrays, strings, unsigned integers, nil only).
nlohmann::json to_json(const msgpack::object& o) {
  // Negative numbers, maps, floats and booleans end in the default branch and fail the test,
  // because a game record is expected to contain none of them.
  switch (o.type) {
    case msgpack::type::NIL: return nullptr;
    case msgpack::type::POSITIVE_INTEGER: return o.via.u64;
    case msgpack::type::STR: return std::string(o.via.str.ptr, o.via.str.size);
    case msgpack::type::ARRAY: {
      nlohmann::json a = nlohmann::json::array();
      for (std::uint32_t i = 0; i < o.via.array.size; ++i) a.push_back(to_json(o.via.array.ptr[i]));
      return a;
    }
    default: ADD_FAILURE() << "unexpected MessagePack type " << o.type; return nullptr;
  }
}

// JSON text -> model -> MessagePack -> decoded positional array -> model: nothing changes.
TEST(GameMsgpack, RoundTripJsonModelMsgpack) {
  ChessInfo g = sample_game();
  auto from_json = chess_info_from_json(nlohmann::json::parse(chess_info_to_json(g).dump()));
  ASSERT_TRUE(from_json) << from_json.error();
  ASSERT_EQ(*from_json, g);
  auto h = decode(chess_info_to_msgpack(*from_json));
  // The decoded game is a bare array without field names, so chess_info_from_json has to accept
  // fields by position.
  auto back = chess_info_from_json(to_json(h.get()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, g);
}

TEST(GameMsgpack, EmptyRecordBytes) {
  Bytes b = chess_info_to_msgpack(new_chess_info({}));
  // 0xdc 0x0016 opens an array of 22 fields, and 0xac is a text of 12 bytes: four characters of
  // three UTF-8 bytes each. Title, empty move list, 19 empty texts and the position add up to 22.
  Bytes expected = {0xdc, 0x00, 0x16, 0xac};
  std::string title = "默认名称";
  expected.insert(expected.end(), title.begin(), title.end());
  expected.push_back(0x90);
  expected.insert(expected.end(), 19, 0xa0);
  expected.push_back(0x00);
  EXPECT_EQ(b, expected);
  EXPECT_EQ(serialize_game_record(new_chess_info({})), expected);
}

TEST(GameMsgpack, LayoutDecodesPositionally) {
  ChessInfo g = sample_game();
  auto h = decode(chess_info_to_msgpack(g));
  const msgpack::object& o = h.get();
  ASSERT_EQ(o.type, msgpack::type::ARRAY);
  ASSERT_EQ(o.via.array.size, 22u);
  const msgpack::object* f = o.via.array.ptr;
  // Slot 1 is a placeholder, since field 1 is the move list and is checked separately. It keeps
  // the indexes equal to the field positions.
  const std::string texts[] = {g.title, "", g.ecco, g.chess_nature, g.author, g.result,
                               g.red_player, g.black_player, g.red_team, g.black_team,
                               g.red_time, g.black_time, g.event, g.site, g.category, g.date,
                               g.round, g.table, g.referee, g.time_control, g.recorder};
  for (std::size_t i = 0; i < 21; ++i)
    if (i != 1) EXPECT_EQ(str_of(f[i]), texts[i]) << "field " << i;
  ASSERT_EQ(f[21].type, msgpack::type::POSITIVE_INTEGER);
  EXPECT_EQ(f[21].via.u64, 200u);

  ASSERT_EQ(f[1].type, msgpack::type::ARRAY);
  ASSERT_EQ(f[1].via.array.size, g.moves.size());
  for (std::size_t k = 0; k < g.moves.size(); ++k) {
    const Move& m = g.moves[k];
    const msgpack::object& mo = f[1].via.array.ptr[k];
    ASSERT_EQ(mo.type, msgpack::type::ARRAY);
    ASSERT_EQ(mo.via.array.size, 8u);
    const msgpack::object* e = mo.via.array.ptr;
    const std::string* mt[] = {&m.id, &m.from, &m.to, &m.piece, &m.notation, &m.note, &m.fen};
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(str_of(e[i]), *mt[i]) << k << "/" << i;
    // The form of next must survive as it is: nil, a text or an array. A list of one must not turn
    // into a text.
    if (!m.next) {
      EXPECT_EQ(e[7].type, msgpack::type::NIL);
    } else if (auto* one = std::get_if<std::string>(&*m.next)) {
      EXPECT_EQ(str_of(e[7]), *one);
    } else {
      const auto& list = std::get<Ids>(*m.next);
      ASSERT_EQ(e[7].type, msgpack::type::ARRAY) << k;
      ASSERT_EQ(e[7].via.array.size, list.size());
      for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(str_of(e[7].via.array.ptr[i]), list[i]);
    }
  }
}

TEST(GameMsgpack, ShortestEncodings) {
  Bytes b;
  // The writer appends to b, so clearing b between cases allows one writer to serve them all.
  MsgpackWriter w(b);
  struct Case {
    std::size_t text_len;
    Bytes head;
  };
  // Lengths sit on both sides of each header change: 31 is the last to fit in a single byte, 255
  // the last with a one-byte length. 300 is 0x012c, high byte first.
  const Case cases[] = {
      {0, {0xa0}}, {31, {0xbf}}, {32, {0xd9, 0x20}}, {40, {0xd9, 0x28}}, {255, {0xd9, 0xff}},
      {256, {0xda, 0x01, 0x00}}, {300, {0xda, 0x01, 0x2c}}, {65536, {0xdb, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    b.clear();
    w.str(std::string(c.text_len, 'x'));
    ASSERT_EQ(b.size(), c.head.size() + c.text_len) << c.text_len;
    EXPECT_EQ(Bytes(b.begin(), b.begin() + c.head.size()), c.head) << c.text_len;
  }
  // Arrays have no one-byte length form, so 16 goes straight to the two-byte one. Only the header
  // is written; the elements are up to the caller.
  const std::pair<std::size_t, Bytes> arrays[] = {
      {0, {0x90}}, {15, {0x9f}}, {16, {0xdc, 0x00, 0x10}}, {65536, {0xdd, 0x00, 0x01, 0x00, 0x00}}};
  for (const auto& [n, head] : arrays) {
    b.clear();
    w.array_header(n);
    EXPECT_EQ(b, head) << n;
  }
  // Values up to 127 are their own byte. 70000 is 0x00011170 and needs four.
  const std::pair<std::uint64_t, Bytes> ints[] = {
      {0, {0x00}}, {1, {0x01}}, {127, {0x7f}}, {128, {0xcc, 0x80}}, {200, {0xcc, 0xc8}},
      {255, {0xcc, 0xff}}, {256, {0xcd, 0x01, 0x00}}, {70000, {0xce, 0x00, 0x01, 0x11, 0x70}}};
  for (const auto& [v, bytes] : ints) {
    b.clear();
    w.uint(v);
    EXPECT_EQ(b, bytes) << v;
  }
}

TEST(GameMsgpack, MoveNextForms) {
  // Next is the last of a move's eight fields, so its encoding can be read off the end of the
  // bytes. 0x98 at the front is the array header for eight.
  auto move_bytes = [](std::optional<Next> next) {
    Bytes b;
    MsgpackWriter w(b);
    move_to_msgpack(Move{"root", "", "", "", "", "", "", std::move(next)}, w);
    return b;
  };
  Bytes none = move_bytes(std::nullopt);
  EXPECT_EQ(none.front(), 0x98);
  EXPECT_EQ(none.back(), 0xc0);
  Bytes two = move_bytes(Next{Ids{"a", "b"}});
  EXPECT_EQ(Bytes(two.end() - 5, two.end()), (Bytes{0x92, 0xa1, 'a', 0xa1, 'b'}));
  Bytes one_list = move_bytes(Next{Ids{"a"}});
  EXPECT_EQ(Bytes(one_list.end() - 3, one_list.end()), (Bytes{0x91, 0xa1, 'a'}));
  Bytes empty_list = move_bytes(Next{Ids{}});
  EXPECT_EQ(empty_list.back(), 0x90);
  Bytes one = move_bytes(Next{std::string("a")});
  EXPECT_EQ(Bytes(one.end() - 2, one.end()), (Bytes{0xa1, 'a'}));
}

TEST(GameMsgpack, ListOfGames) {
  EXPECT_EQ(games_to_msgpack({}), Bytes{0x90});
  ChessInfo a = sample_game(), b = new_chess_info({});
  // A list is a count header followed by the unchanged bytes of each game, with nothing in
  // between.
  Bytes list = games_to_msgpack({a, b});
  Bytes expected = {0x92};
  Bytes ea = chess_info_to_msgpack(a), eb = chess_info_to_msgpack(b);
  expected.insert(expected.end(), ea.begin(), ea.end());
  expected.insert(expected.end(), eb.begin(), eb.end());
  EXPECT_EQ(list, expected);
  // A game appended inside a larger array has the same bytes.
  Bytes outer;
  MsgpackWriter w(outer);
  w.array_header(3);
  chess_info_to_msgpack(a, w);
  w.str("p");
  w.uint(7);
  // The header for three elements takes one byte, so the game starts at offset 1.
  EXPECT_EQ(Bytes(outer.begin() + 1, outer.begin() + 1 + ea.size()), ea);
  EXPECT_EQ(decode(outer).get().via.array.size, 3u);
}

}  // namespace
}  // namespace zentho::records
