// The segmenter against python3-jieba (run now, over texts from the real record files and
// hand-picked scripts), and the token rules the index relies on.
#include "index/segmenter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "files/chess_file.h"
#include "records/file_cbl.h"
#include "support/test_files.h"
#include "support/real_files.h"

namespace fs = std::filesystem;
using zentho::index::Segmenter;
using zentho::index::SegmentToken;
using zentho::index::shared_segmenter;

namespace {

bool valid_utf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (...) {
    return false;
  }
}

void add_lines(std::set<std::string>& out, const std::string& text) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 300) line.resize(300);
    if (!line.empty() && valid_utf8(line)) out.insert(line);
    pos = eol + 1;
  }
}

void add_header(std::set<std::string>& out, const zentho::records::ChessInfo& g) {
  for (const auto* t : {&g.title, &g.red_player, &g.black_player, &g.event, &g.site, &g.red_team,
                        &g.black_team, &g.category, &g.round})
    add_lines(out, *t);
  for (const auto& m : g.moves) {
    add_lines(out, m.note);
    if (!m.notation.empty() && valid_utf8(m.notation)) out.insert(m.notation);
  }
}

// Titles, players, events, notes and notations of every real record file.
std::set<std::string> fixture_texts() {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(ZENTHO_FIXTURES_DIR)) {
    if (!e.is_regular_file()) continue;
    auto ext = e.path().extension().string();
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".xqf" || ext == ".pgn" || ext == ".cbr") {
      auto g = zentho::files::load_game_file_by_ext(e.path());
      if (g) add_header(out, *g);
    } else if (ext == ".cbl") {
      auto lib = zentho::records::open_cbl_library(e.path());
      if (!lib) continue;
      for (const auto& g : lib->games) {
        const auto& h = g.header;
        for (const auto* t : {&h.title, &h.event, &h.red_player, &h.black_player, &h.site,
                              &h.initial_comment, &h.red_team, &h.black_team})
          add_lines(out, *t);
      }
    } else if (ext == ".txt" || ext == ".html") {
      auto text = zentho::files::read_text_file_any_encoding(e.path());
      if (text) add_lines(out, *text);
    }
  }
  return out;
}

std::vector<std::string> corpus() {
  std::set<std::string> texts = fixture_texts();
  // Scripts and forms the real files may not hold.
  for (const char* t : {
           "Li li LI lI", "ＡＢＣ１２３ａｂｃ", "c++ C# AT&T B超 .NET", "3.5% 12.5%x 1.2.3 abc.12def",
           "第1局 2023-05-01 19:30", "胡荣华vs吕钦（1985年）", "a\r\nb\rc\nd", "\t \u3000 \u00a0 \u2028",
           "象棋比赛。中国象棋！“全国赛”……", "將帥對決：許銀川先勝趙國榮", "日本語のテキスト 한국어 텍스트",
           "😀象棋🀄️ 𠀀𠀁", "x-y_z+w#v&u%t", "--__..++##", "中国象棋协会2019年全国象棋个人锦标赛男子组",
           "Wang Tianyi (CHN) - Zheng Weitong", "ｗａｎｇ　ｔｉａｎｙｉ", "一", "一二", "一二三四五六七八九十",
           "北京市长春桥", "南京市长江大桥", "abc中文def", "12345678901234567890", "  leading and trailing  ",
           "中华人民共和国", "上海 ～ 广东 —— 对抗赛", "◆第二轮◆", "Ⅰ Ⅱ Ⅲ ① ② ③"})
    texts.insert(t);
  std::vector<std::string> v(texts.begin(), texts.end());
  // Pairs of real texts, joined with and without separators, to reach unseen contexts.
  std::mt19937 rng(7);
  std::size_t base = v.size();
  const char* seps[] = {"", " ", "·", "-", "vs", "（", "）"};
  for (std::size_t i = 0; i < 1500 && base > 1; ++i) {
    const auto& a = v[rng() % base];
    const auto& b = v[rng() % base];
    if (a.size() + b.size() < 400) v.push_back(a + seps[rng() % 7] + b);
  }
  return v;
}

std::string run_oracle(const fs::path& dir, const std::vector<std::string>& texts) {
  fs::path in = dir / "texts.json", out = dir / "tokens.json";
  std::ofstream(in, std::ios::binary) << nlohmann::json(texts).dump();
  std::string cmd = std::string("/usr/bin/python3 '") + ZENTHO_JIEBA_ORACLE + "' '" + ZENTHO_SEGMENTER_DICT +
                    "' '" + dir.string() + "' < '" + in.string() + "' > '" + out.string() + "'";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << cmd;
  return zentho::testing::read_file_bytes(out);
}

std::vector<std::string> words(const std::vector<SegmentToken>& t) {
  std::vector<std::string> w;
  for (const auto& x : t) w.push_back(x.text);
  return w;
}

}  // namespace

TEST(Segmenter, MatchesPythonJiebaSearchMode) {
  ZENTHO_NEED_REAL_FILES();
  auto dir = zentho::testing::fresh_test_dir("index-seg", "oracle");
  auto texts = corpus();
  ASSERT_GT(texts.size(), 3000u);
  ::testing::Test::RecordProperty("texts", static_cast<int>(texts.size()));
  auto answer = nlohmann::json::parse(run_oracle(dir, texts));
  ASSERT_EQ(answer.size(), texts.size());
  const Segmenter& seg = shared_segmenter();
  std::size_t mismatches = 0, tokens = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto got = seg.search_tokens(texts[i]);
    nlohmann::json mine = nlohmann::json::array();
    for (const auto& t : got) mine.push_back({t.text, t.start, t.end});
    tokens += got.size();
    if (mine != answer[i] && ++mismatches <= 15)
      ADD_FAILURE() << "text: " << texts[i] << "\n ours:   " << mine.dump() << "\n jieba:  " << answer[i].dump();
  }
  EXPECT_EQ(mismatches, 0u) << "of " << texts.size() << " texts";
  EXPECT_GT(tokens, texts.size());
  fs::remove_all(dir.parent_path());
}

TEST(Segmenter, SearchModeRules) {
  const Segmenter& seg = shared_segmenter();
  EXPECT_EQ(seg.word_count(), 349045u);  // one word per line of the sorted dictionary
  // A long word: its dictionary two- and three-character parts, then itself, ordered by
  // start (same start: two, three, whole).
  auto t = seg.search_tokens("中华人民共和国");
  EXPECT_EQ(words(t), (std::vector<std::string>{"中华", "中华人民共和国", "华人", "人民", "共和", "共和国"}));
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[1].start, 0u);
  EXPECT_EQ(t[1].end, 7u);
  EXPECT_EQ(t[5].start, 4u);
  EXPECT_TRUE(seg.search_tokens("").empty());
  // No case folding; spaces and punctuation are tokens too.
  EXPECT_EQ(words(seg.search_tokens("Li li")), (std::vector<std::string>{"Li", " ", "li"}));
  EXPECT_EQ(words(seg.search_tokens("甲，乙")), (std::vector<std::string>{"甲", "，", "乙"}));
  // Bytes that are not UTF-8 stay in the token text, one character each.
  auto bad = seg.search_tokens(std::string("a\xff") + "b");
  EXPECT_EQ(words(bad), (std::vector<std::string>{"a", "\xff", "b"}));
}

TEST(Segmenter, SharedCellBuildsOnceAcrossThreads) {
  std::vector<const Segmenter*> seen(8);
  std::vector<std::thread> th;
  for (int i = 0; i < 8; ++i) th.emplace_back([&, i] { seen[i] = &shared_segmenter(); });
  for (auto& x : th) x.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_TRUE(zentho::index::shared_segmenter_ready());
  // Tokens are the same from a segmenter built separately (before or after a warm-up).
  auto fresh = Segmenter::load_builtin();
  EXPECT_EQ(words(fresh->search_tokens("许银川先胜吕钦")), words(shared_segmenter().search_tokens("许银川先胜吕钦")));
}

TEST(Segmenter, SmallDictionaryOfLongWords) {
  // Three lines holding 150 trie nodes: the edge table grows past its first size.
  std::string a, b, c;
  for (int i = 0; i < 50; ++i) {
    a += "\xE4\xB8\x80";  // 一
    b += "\xE4\xBA\x8C";  // 二
    c += i % 2 ? "\xE4\xB8\x89" : "\xE5\x9B\x9B";  // 三 / 四
  }
  std::string dict = a + " 5 n\n" + b + " 7\n" + c + " 0\n" + "\xE4\xB8\x80\xE4\xB8\x80 3\n";
  auto seg = Segmenter::from_payload(dict, dict.size());
  EXPECT_EQ(seg->word_count(), 3u);
  std::u32string ones(50, U'一'), twos(50, U'二'), mixed;
  for (int i = 0; i < 50; ++i) mixed += i % 2 ? U'三' : U'四';
  EXPECT_TRUE(seg->is_word(ones.data(), 50));
  EXPECT_TRUE(seg->is_word(ones.data(), 2));
  EXPECT_FALSE(seg->is_word(ones.data(), 3));     // a bare prefix
  EXPECT_TRUE(seg->is_word(twos.data(), 50));
  EXPECT_FALSE(seg->is_word(mixed.data(), 50));   // frequency 0
  EXPECT_FALSE(seg->is_word(ones.data(), 0));
  // The whole dictionary word is one token, with its 49 two-character parts.
  auto t = seg->search_tokens(a);
  ASSERT_EQ(t.size(), 50u);
  EXPECT_EQ(t[1].text, a);
  EXPECT_EQ(t[1].end, 50u);
}

std::string utf8_of(const std::u32string& w) {
  std::string s;
  for (char32_t c : w) {
    if (c < 0x80) {
      s += char(c);
    } else if (c < 0x800) {
      s += char(0xC0 | (c >> 6)), s += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      s += char(0xE0 | (c >> 12)), s += char(0x80 | ((c >> 6) & 0x3F)), s += char(0x80 | (c & 0x3F));
    } else {
      s += char(0xF0 | (c >> 18)), s += char(0x80 | ((c >> 12) & 0x3F)), s += char(0x80 | ((c >> 6) & 0x3F)),
          s += char(0x80 | (c & 0x3F));
    }
  }
  return s;
}

TEST(Segmenter, WordsUnderNodesWithFewAndManyChildren) {
  // Under 中 twelve children (looked up by halving), under the root letters and Han
  // characters, a word beyond the Basic Multilingual Plane (no lone surrogate finds it), and a
  // word given twice (the later line holds).
  const std::u32string wide = U"一二三四五六七八九十百千";
  std::string dict;
  std::vector<std::u32string> in, out;
  for (char32_t c : wide) {
    std::u32string w = U"中";
    w += c;
    in.push_back(w);
  }
  for (char c = 'a'; c <= 'l'; ++c) in.push_back(std::u32string{char32_t(c), U'x'});
  in.push_back(U"\U00020000\U00020001");
  in.push_back(U"象棋");
  for (const auto& w : in) dict += utf8_of(w) + " 4\n";
  dict += utf8_of(U"象棋") + " 0\n" + utf8_of(U"棋谱") + " 0\n" +
          utf8_of(U"棋谱") + " 9\n";
  in.pop_back();
  in.push_back(U"棋谱");
  out = {U"中", U"中万", U"中零", U"中一二", U"ay", U"mx", U"a", U"\U00020000", U"\U00020000\U00020002",
         U"象棋", U"棋", U"x", U"二", std::u32string{char32_t(0xD800)}, std::u32string{U'中', char32_t(0xDC00)}};
  auto seg = Segmenter::from_payload(dict, dict.size());
  EXPECT_EQ(seg->word_count(), in.size() + 1);  // 象棋 was counted before its later line
  for (const auto& w : in) EXPECT_TRUE(seg->is_word(w.data(), w.size())) << utf8_of(w);
  for (const auto& w : out) EXPECT_FALSE(seg->is_word(w.data(), w.size())) << utf8_of(w);
}

TEST(Segmenter, FrequenciesChooseTheRouteInSmallAndLargeDictionaries) {
  // 一二 or 二三 is the likelier word by its frequency. A large dictionary (over 65,536 trie
  // nodes, 40,000 distinct frequencies) keeps its frequencies apart from the trie's links; a
  // small one keeps them beside them.
  struct Case {
    const char* what;
    bool large;
    int first_pair, second_pair;
    std::vector<std::string> tokens;
  } cases[] = {
      {"small, 一二 likelier", false, 900, 2, {"一二", "三"}},
      {"small, 二三 likelier", false, 2, 900, {"一", "二三"}},
      {"large, 一二 likelier", true, 39000, 5, {"一二", "三"}},
      {"large, 二三 likelier", true, 5, 39000, {"一", "二三"}},
  };
  for (const auto& c : cases) {
    // 一 is a word too, so that both routes exist.
    std::string dict = "一 1\n一二 " + std::to_string(c.first_pair) + "\n二三 " + std::to_string(c.second_pair) + "\n";
    int i = 0;
    if (c.large)
      for (char32_t a = 0x5000; a < 0x5028; ++a)
        for (char32_t b = 0x5100; b < 0x5128; ++b)
          for (char32_t d = 0x5200; d < 0x522A; ++d, ++i)
            dict += utf8_of(std::u32string{a, b, d}) + " " + std::to_string(i % 40000 + 1) + "\n";
    auto seg = Segmenter::from_payload(dict, dict.size());
    EXPECT_EQ(words(seg->search_tokens("一二三")), c.tokens) << c.what;
    if (c.large) {
      const std::u32string w{0x5027, 0x5127, 0x5229}, prefix{0x5027, 0x5127};
      EXPECT_TRUE(seg->is_word(w.data(), 3)) << c.what;
      EXPECT_FALSE(seg->is_word(prefix.data(), 2)) << c.what;
      EXPECT_EQ(seg->word_count(), 67203u) << c.what;
    }
  }
}
